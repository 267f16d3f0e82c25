// Bridge benchmark: in the launcher window of the real assembly (shell options, command table,
// launcher page), the round trip of an awaited `window.__KESTRUNE__.invoke('version')` against
// the raw call it wraps, an awaited `fetch('ipc://localhost/version?j=%7B%7D')` and
// `response.json()`.
// Both reach the same handler, the command table's `version`, which answers at once; the
// difference is what the page-side bridge adds. Then the bounds of a call's arguments: a call
// with 1 MiB of arguments, one with an object of 64 members (the most allowed), one refused for
// 40,000 members, and a `version` call issued while a 1 MiB call is in flight, each within 50 ms.
//
//   bench_bridge [--calls N] [--timeout SECONDS]
#include <glib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/launcher_commands.hpp"
#include "app/launcher_app.hpp"
#include "app/windows.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "median.hpp"
#include "platform/opener.hpp"
#include "positive_number.hpp"
#include "shell/gtk/gtk_shell.hpp"

using namespace kestrune;

namespace {

using bench::median;

constexpr double kTarget = 1.15;
constexpr double kBoundTargetMs = 50;

// Ready once the launcher page has loaded and its bridge is in place.
constexpr std::string_view kPageReady =
    "return location.protocol === 'kestrune:' && document.readyState === 'complete' && "
    "typeof window.__KESTRUNE__?.invoke === 'function';";

// Times about `calls` awaited calls of each kind after a warm-up. WebKit rounds
// performance.now() to a millisecond, longer than one call, so calls are timed in blocks of
// back-to-back calls, blocks of the two kinds alternating and swapping which goes first; each
// block gives its time per call. The block is chosen on this machine: doubled from 16 calls until
// a block of either kind lasts at least kTicksPerBlock ticks of the clock, so a fast machine gets
// longer blocks rather than figures made of rounding. At least kMinimumBlocks blocks
// of each kind are timed whatever `calls` says.
constexpr int kTicksPerBlock = 40;
constexpr int kMinimumBlocks = 20;

std::string measurement_script(int calls) {
    return "const calls = " + std::to_string(calls) +
           ", ticksPerBlock = " + std::to_string(kTicksPerBlock) +
           ", minimumBlocks = " + std::to_string(kMinimumBlocks) + R"JS(;
const bridge = () => window.__KESTRUNE__.invoke('version');
const raw = async () => {
  const response = await fetch('ipc://localhost/version?j=%7B%7D', { method: 'POST' });
  return response.json();
};
const viaBridge = await bridge();
const viaRaw = await raw();
if (typeof viaBridge !== 'string' || viaRaw.value !== viaBridge) {
  throw new Error('version answered ' + JSON.stringify([viaBridge, viaRaw]));
}
const warmUp = Math.max(200, calls / 10);
for (let i = 0; i < warmUp; ++i) { await bridge(); await raw(); }
let tick = Infinity;
for (let i = 0, last = performance.now(); i < 1e6 && tick === Infinity; ++i) {
  const now = performance.now();
  if (now !== last) tick = now - last;
}
if (!Number.isFinite(tick)) throw new Error('performance.now() never moved');
const timeCalls = async (call, count) => {
  const start = performance.now();
  for (let i = 0; i < count; ++i) await call();
  return performance.now() - start;
};
let block = 16;
while (block < 1 << 14 && Math.min(await timeCalls(bridge, block), await timeCalls(raw, block)) <
       ticksPerBlock * tick) {
  block *= 2;
}
const blocks = Math.max(minimumBlocks, Math.ceil(calls / block));
const perCall = { bridge: [], raw: [] };
const timeBlock = async (name, call) => {
  perCall[name].push((await timeCalls(call, block)) / block);
};
for (let b = 0; b < blocks; ++b) {
  if (b % 2 === 0) { await timeBlock('bridge', bridge); await timeBlock('raw', raw); }
  else { await timeBlock('raw', raw); await timeBlock('bridge', bridge); }
}
const withArgs = (args) => window.__KESTRUNE__.invoke('version', args).catch((e) => e);
const timeOf = async (call) => {
  const start = performance.now();
  await call();
  return performance.now() - start;
};
const big = { p: 'x'.repeat(1048576 - 8) };
const many = Object.fromEntries(Array.from({ length: 64 }, (_, i) => ['k' + i, i]));
const tooMany = Object.fromEntries(Array.from({ length: 40000 }, (_, i) => ['k' + i, i]));
const bounds = { big: [], many: [], tooMany: [], versionDuring: [] };
for (let i = 0; i < 20; ++i) {
  bounds.big.push(await timeOf(() => withArgs(big)));
  bounds.many.push(await timeOf(() => withArgs(many)));
  bounds.tooMany.push(await timeOf(() => withArgs(tooMany)));
  const inFlight = withArgs(big);
  bounds.versionDuring.push(await timeOf(bridge));
  await inFlight;
}
return { bridge: perCall.bridge, raw: perCall.raw, block, tick, bounds };
)JS";
}

struct Options {
    int calls = 2000;
    int timeout_s = 120;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        int* target = arg == "--calls"     ? &options.calls
                      : arg == "--timeout" ? &options.timeout_s
                                           : nullptr;
        if (!target || i + 1 >= argc)
            return std::unexpected("unknown argument " + std::string(arg));
        const auto number = bench::positive_number(argv[++i]);
        if (!number) return std::unexpected(std::string(arg) + " needs a positive number");
        *target = *number;
    }
    return options;
}

class Bench {
  public:
    Bench(shell::GtkShell& shell, Options options) : shell_(shell), options_(options) {}

    void start() { wait_for_page(); }

  private:
    void fail(const std::string& why) {
        std::fprintf(stderr, "bench_bridge: %s\n", why.c_str());
        shell_.quit(1);
    }

    void wait_for_page() {
        shell_.run_javascript(app::kLauncherLabel, kPageReady,
                              [this](std::expected<std::string, std::string> ready) {
                                  if (ready && *ready == "true") {
                                      measure();
                                      return;
                                  }
                                  // Not loaded yet: ask again shortly (the global deadline
                                  // bounds the wait).
                                  g_timeout_add(20, retry, this);
                              });
    }

    static gboolean retry(gpointer data) {
        static_cast<Bench*>(data)->wait_for_page();
        return G_SOURCE_REMOVE;
    }

    void measure() {
        shell_.run_javascript(app::kLauncherLabel, measurement_script(options_.calls),
                              [this](std::expected<std::string, std::string> result) {
                                  if (!result) return fail("the page failed: " + result.error());
                                  report(shell::Json::parse(*result, nullptr, false));
                              });
    }

    void report(const shell::Json& result) {
        if (!result.is_object() || !result.contains("bridge") || !result.contains("raw")) {
            return fail("the page answered " + result.dump());
        }
        const auto bridge = result["bridge"].get<std::vector<double>>();
        const auto raw = result["raw"].get<std::vector<double>>();
        const double tick = result.value("tick", 0.0);
        const int block = result.value("block", 0);
        const double bridge_ms = median(bridge);
        const double raw_ms = median(raw);
        const double ratio = bridge_ms / raw_ms;
        std::printf(
            "bridge: invoke %.3f ms / raw fetch %.3f ms = %.2fx (time per awaited call, medians "
            "of %zu blocks of %d calls each; clock tick %.3g ms; target %.2fx: %s)\n",
            bridge_ms, raw_ms, ratio, bridge.size(), block, tick, kTarget,
            ratio <= kTarget ? "met" : "missed");
        const shell::Json& bounds = result["bounds"];
        const auto report_bound = [&](const char* what, const char* key) {
            const double ms = median(bounds[key].get<std::vector<double>>());
            std::printf("bridge bounds: %s %.2f ms (median of %zu; target %.0f ms: %s)\n", what, ms,
                        bounds[key].size(), kBoundTargetMs,
                        ms <= kBoundTargetMs ? "met" : "missed");
        };
        report_bound("a call with 1 MiB of arguments", "big");
        report_bound("a call with 64 members", "many");
        report_bound("a call refused for 40,000 members", "tooMany");
        report_bound("version while a 1 MiB call is in flight", "versionDuring");
        shell_.quit(0);
    }

    shell::GtkShell& shell_;
    Options options_;
};

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "bench_bridge: %s\n", options.error().c_str());
        return 2;
    }
    static app::CommandTable commands;
    app::add_launcher_commands(commands, {platform::open_address_with_desktop});
    auto shell = shell::GtkShell::create(assembly::make_launcher_shell_options(commands));
    if (!shell) {
        std::fprintf(stderr, "bench_bridge: %s\n", shell.error().c_str());
        return 1;
    }
    Bench bench(**shell, *options);
    const int status = (*shell)->run([&bench, &options](shell::GtkShell& s) {
        if (int started = app::start_launcher(s); started != 0) return started;
        g_timeout_add_seconds(
            static_cast<guint>(options->timeout_s),
            [](gpointer data) -> gboolean {
                std::fprintf(stderr, "bench_bridge: no result in time\n");
                static_cast<shell::GtkShell*>(data)->quit(1);
                return G_SOURCE_REMOVE;
            },
            &s);
        bench.start();
        return 0;
    });
    std::fflush(nullptr);
    std::_Exit(status);
}
