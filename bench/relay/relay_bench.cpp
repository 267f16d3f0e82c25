// Relay benchmark: the launcher as the program assembles it (shell options, command table,
// permission table, launcher page), against the devportal on loopback. In one run:
//
//  1. Progress relay. The launcher page opens the preload window itself, with its `precarga`
//     call at start, on the game site's preload page. The devportal holds that page's first
//     game-data download, so the page goes quiet, and the benchmark sends `precarga_avance`
//     reports from it at doubling rates, then halves the gap between the last rate kept up with
//     and the first one missed a few times. A listener of the launcher page's own, registered
//     with `__KESTRUNE__.listen` beside the page's, notes each "precarga" event: every report
//     reaches two listeners. A step keeps up when every report is sent on time (at most
//     kMaxInFlight calls unanswered), arrives, and 95 % of them arrive within kLagBoundMs of
//     being sent. Reported: the highest rate kept up with and the median lag from send to
//     receipt there and at the lowest rate. Both pages read the same wall clock, Date.now(),
//     which ticks in whole milliseconds.
//  2. Play. The time from the launcher page's `jugar` call to the game page's first script,
//     against the start-up benchmark's reference program (exec to its page's first script),
//     alternating and swapping which goes first every round.
//
//   bench_relay [--runs N] [--step-ms MS] [--timeout SECONDS] [--verbose]
//
// Needs a build whose origins are on loopback (the bench-dev preset), a display, and the ports
// of those origins free. Everything it writes goes to a scratch folder that it removes.
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/launcher_app.hpp"
#include "app/preload/preload.hpp"
#include "app/windows.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "median.hpp"
#include "positive_number.hpp"
#include "relay/devportal_child.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "startup/ready_child.hpp"

using namespace kestrune;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::median;
using bench_startup::monotonic_ns;
using shell::Json;

namespace {

constexpr int kFirstRate = 25;
constexpr int kMaxRate = 6'400;
// After the doubling has found a rate that is missed, this many halvings of the gap between it
// and the last rate kept up with.
constexpr int kRefinements = 3;
constexpr int kMaxInFlight = 32;
// A progress line that lags by less than this looks live.
constexpr double kLagBoundMs = 50;
// How long the launcher page gets, after the preload page's last call has been answered, for
// the events still on their way.
constexpr auto kDrainLimit = 1s;
// The sender may overrun a step by this much (its ticks) and still be on time.
constexpr double kSendSlack = 1.05;
constexpr double kSendSlackMs = 10;
// Any one page call or wait of the benchmark.
constexpr auto kCallLimit = 60s;
constexpr int kFirstScriptLimitS = 30;

using Clock = std::chrono::steady_clock;

// --- Options.

struct Options {
    int runs = 15;
    int step_ms = 1000;
    int timeout_s = 600;
    bool verbose = false;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    auto parsed = bench::parse_arguments(argc, argv,
                                         {{"--runs", &options.runs},
                                          {"--step-ms", &options.step_ms},
                                          {"--timeout", &options.timeout_s}},
                                         {{"--verbose", &options.verbose}});
    if (!parsed) return std::unexpected(parsed.error());
    return options;
}

// --- Processes to end when the benchmark is stopped from outside (a time limit, Ctrl-C).

volatile sig_atomic_t devportal_pid = 0;
volatile sig_atomic_t reference_group = 0;

void on_stop_signal(int signal_number) {
    if (reference_group > 0) kill(-reference_group, SIGKILL);
    if (devportal_pid > 0) kill(devportal_pid, SIGTERM);
    _exit(128 + signal_number);
}

std::string tail_of(const fs::path& file) {
    std::ifstream in(file);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    constexpr std::size_t kKeep = 2000;
    return text.size() > kKeep ? "..." + text.substr(text.size() - kKeep) : text;
}

// --- Pages, driven from the benchmark's worker thread.

class Pages {
  public:
    explicit Pages(shell::GtkShell& shell) : shell_(shell) {}

    shell::GtkShell& shell() { return shell_; }

    // Runs `body` as an async function in the page of the window `label`; its result.
    std::expected<Json, std::string> run(std::string_view label, std::string body) {
        auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
        auto future = promise->get_future();
        shell_.post([this, label = std::string(label), body = std::move(body), promise] {
            shell_.run_javascript(
                label, body, [promise](auto result) { promise->set_value(std::move(result)); });
        });
        if (future.wait_for(kCallLimit) != std::future_status::ready) {
            return std::unexpected("the page in `" + std::string(label) + "` did not answer");
        }
        auto text = future.get();
        if (!text) return std::unexpected(text.error());
        Json value = Json::parse(*text, nullptr, false);
        if (value.is_discarded()) return std::unexpected("the page answered `" + *text + "`");
        return value;
    }

    // Asks `condition` every `every` until it holds or `limit` passes.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = kCallLimit,
                           std::chrono::milliseconds every = 20ms) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(every);
        }
        return false;
    }

    bool has_window(std::string_view label) {
        return shell::on_main(shell_, [&](shell::Shell& s) { return s.has_window(label); });
    }

  private:
    shell::GtkShell& shell_;
};

// Ready once the page is loaded with its bridge in place.
std::string page_ready(std::string_view address_check) {
    return "return " + std::string(address_check) +
           " && document.readyState === 'complete' && "
           "typeof window.__KESTRUNE__?.invoke === 'function';";
}

// --- 1. Progress relay.

// The launcher page's receiver: a listener of its own for "precarga", beside the page's, noting
// each report the benchmark sent (marked with `tag` in its `error` member) as the triple of its
// number, its send time and its receipt time.
std::string receiver_script(const std::string& tag) {
    return "const bench = { tag: " + Json(tag).dump() + R"JS(, got: [] };
Object.defineProperty(window, 'relayBench', { value: bench });
await window.__KESTRUNE__.listen('precarga', (event) => {
  const avance = event.payload;
  if (avance && avance.error === bench.tag) bench.got.push(avance.bajado, avance.total, Date.now());
});
return true;
)JS";
}

constexpr std::string_view kReceivedCount = "return window.relayBench.got.length / 3;";
constexpr std::string_view kTakeReceived =
    "const got = window.relayBench.got; window.relayBench.got = []; return got;";

// The preload page's sender for one step: `planned` reports at `rate` per second, numbered from
// `first`, each sent when it is due unless kMaxInFlight calls are unanswered; it gives up at
// twice the step's time. Timers barely run in the hidden preload window, so a worker's timer
// paces it. Reports carry their number as `bajado` and their send time as `total` (the launcher
// page shows a download near 0 %).
std::string sender_script(int rate, int planned, std::uint64_t first, int step_ms,
                          const std::string& tag) {
    return "const rate = " + std::to_string(rate) + ", planned = " + std::to_string(planned) +
           ", cap = " + std::to_string(kMaxInFlight) +
           ", giveUpMs = " + std::to_string(2 * step_ms) + ", tag = " + Json(tag).dump() +
           ";\nlet seq = " + std::to_string(first) + R"JS(;
const invoke = window.__KESTRUNE__.invoke;
let open = 0, peak = 0, sent = 0, ticks = 0, failure = null;
const calls = [];
const send = () => {
  const avance = { fase: 'bajando', bajado: seq++, total: Date.now(), error: tag };
  open++;
  peak = Math.max(peak, open);
  sent++;
  calls.push(invoke('precarga_avance', { avance })
    .catch((error) => { failure ??= String(error); })
    .finally(() => { open--; }));
};
const tickerSource = URL.createObjectURL(
  new Blob(['setInterval(() => postMessage(0), 1);'], { type: 'text/javascript' }));
const ticker = new Worker(tickerSource);
URL.revokeObjectURL(tickerSource);
const start = performance.now();
await new Promise((done) => {
  const tick = () => {
    ticks++;
    const elapsed = performance.now() - start;
    const due = Math.min(planned, Math.floor((elapsed * rate) / 1000) + 1);
    while (sent < due && open < cap) send();
    if (sent === planned || elapsed > giveUpMs) done();
  };
  ticker.onmessage = tick;
  tick();
});
ticker.terminate();
const sendMs = performance.now() - start;
await Promise.all(calls);
return { sent, sendMs, peak, ticks, failure };
)JS";
}

struct Step {
    int rate = 0;
    int planned = 0;
    int sent = 0;
    // From the first send to the last.
    double send_ms = 0;
    int peak_in_flight = 0;
    double tick_ms = 0;
    int received = 0;
    std::vector<double> lags_ms;
    // Why the step did not keep up with its rate; empty when it did.
    std::string miss;

    bool kept_up() const { return miss.empty(); }
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

std::string fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// A chunk request that the devportal holds is logged with the status "-": from then on the
// preload page waits for it and sends no report of its own.
bool holds_a_chunk(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" GET /datos/trozo-") != std::string::npos &&
            line.find(" - \"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct RelayResult {
    // The step at kFirstRate.
    Step lowest;
    // The fastest step kept up with, and the slowest one missed.
    std::optional<Step> best;
    std::optional<Step> lowest_miss;
};

class Relay {
  public:
    Relay(Pages& pages, const bench_relay::DevPortal& portal, const Options& options)
        : pages_(pages), portal_(portal), options_(options) {}

    std::expected<RelayResult, std::string> measure() {
        if (auto ready = prepare(); !ready) return std::unexpected(ready.error());
        RelayResult result;
        for (int rate = kFirstRate; rate <= kMaxRate && !result.lowest_miss; rate *= 2) {
            if (auto tried = try_rate(rate, result); !tried) return std::unexpected(tried.error());
        }
        for (int k = 0; k < kRefinements && result.best && result.lowest_miss; ++k) {
            // Rounded to tens: finer differences are below the noise.
            const int rate = (result.best->rate + result.lowest_miss->rate) / 20 * 10;
            if (rate <= result.best->rate) break;
            if (auto tried = try_rate(rate, result); !tried) return std::unexpected(tried.error());
        }
        return result;
    }

  private:
    // Both pages loaded, the preload page quiet, the receiver listening.
    std::expected<void, std::string> prepare() {
        const std::string launcher_ready = page_ready("location.protocol === 'kestrune:'");
        if (!Pages::eventually(
                [&] { return pages_.run(app::kLauncherLabel, launcher_ready) == Json(true); })) {
            return std::unexpected("the launcher page did not load");
        }
        if (!Pages::eventually([&] { return pages_.has_window(app::kPreloadLabel); })) {
            return std::unexpected("the launcher page opened no preload window");
        }
        const std::string preload_ready =
            page_ready("location.href === " + Json(app::preload_page_address()).dump());
        if (!Pages::eventually(
                [&] { return pages_.run(app::kPreloadLabel, preload_ready) == Json(true); })) {
            return std::unexpected("the preload page did not load");
        }
        if (!Pages::eventually([&] { return holds_a_chunk(portal_.log()); })) {
            return std::unexpected("the preload page asked for no game data:\n" + portal_.log());
        }
        auto listening = pages_.run(app::kLauncherLabel, receiver_script(tag_));
        if (!listening) {
            return std::unexpected("the launcher page's listener: " + listening.error());
        }
        return {};
    }

    // One step, and a second when the first misses (one miss can be other load on the machine);
    // the outcome goes into `result`.
    std::expected<void, std::string> try_rate(int rate, RelayResult& result) {
        auto step = run_step(rate);
        if (step && !step->kept_up()) step = run_step(rate);
        if (!step) return std::unexpected(step.error());
        if (rate == kFirstRate) result.lowest = *step;
        (step->kept_up() ? result.best : result.lowest_miss) = std::move(*step);
        return {};
    }

    std::expected<Step, std::string> run_step(int rate) {
        Step step;
        step.rate = rate;
        step.planned = std::max(1, static_cast<int>(std::int64_t{rate} * options_.step_ms / 1000));
        const std::uint64_t first = next_report_;
        auto sent = pages_.run(app::kPreloadLabel,
                               sender_script(rate, step.planned, first, options_.step_ms, tag_));
        if (!sent) return std::unexpected("the preload page's sender: " + sent.error());
        if (!(*sent)["failure"].is_null()) {
            return std::unexpected("precarga_avance failed: " + (*sent)["failure"].dump());
        }
        step.sent = (*sent)["sent"];
        step.send_ms = (*sent)["sendMs"];
        step.peak_in_flight = (*sent)["peak"];
        const int ticks = (*sent)["ticks"];
        step.tick_ms = ticks > 0 ? step.send_ms / ticks : 0;
        next_report_ += static_cast<std::uint64_t>(step.sent);

        if (auto received = collect(step, first); !received) {
            return std::unexpected(received.error());
        }
        judge(step);
        if (options_.verbose) print(step);
        return step;
    }

    // Waits up to kDrainLimit for the step's reports to arrive, then takes their lags.
    std::expected<void, std::string> collect(Step& step, std::uint64_t first) {
        const auto until = Clock::now() + kDrainLimit;
        for (;;) {
            auto count = pages_.run(app::kLauncherLabel, std::string(kReceivedCount));
            if (!count) return std::unexpected("the launcher page: " + count.error());
            if (count->get<double>() >= step.sent || Clock::now() > until) break;
            std::this_thread::sleep_for(5ms);
        }
        auto got = pages_.run(app::kLauncherLabel, std::string(kTakeReceived));
        if (!got || !got->is_array()) {
            return std::unexpected("the launcher page's receipts: " +
                                   (got ? got->dump() : got.error()));
        }
        std::uint64_t expected = first;
        for (std::size_t i = 0; i + 2 < got->size(); i += 3) {
            const auto number = (*got)[i].get<std::uint64_t>();
            if (number < first) continue;  // late from an earlier step
            if (number != expected) {
                return std::unexpected("report " + std::to_string(number) + " arrived where " +
                                       std::to_string(expected) +
                                       " was due: reports reordered or lost");
            }
            ++expected;
            step.lags_ms.push_back((*got)[i + 2].get<double>() - (*got)[i + 1].get<double>());
        }
        step.received = static_cast<int>(step.lags_ms.size());
        return {};
    }

    void judge(Step& step) const {
        const double on_time_ms = options_.step_ms * kSendSlack + kSendSlackMs;
        if (step.sent < step.planned || step.send_ms > on_time_ms) {
            step.miss = "the preload page sent " + std::to_string(step.sent) + " of " +
                        std::to_string(step.planned) + " in " + fixed(step.send_ms) +
                        " ms, its calls answered too slowly";
        } else if (step.received < step.sent) {
            step.miss = "only " + std::to_string(step.received) + " of " +
                        std::to_string(step.sent) + " arrived within " +
                        std::to_string(kDrainLimit.count()) + " s of the last answer";
        } else if (const double p95 = percentile(step.lags_ms, 0.95); p95 > kLagBoundMs) {
            step.miss = "95th percentile lag " + fixed(p95) + " ms";
        }
    }

    static void print(const Step& step) {
        std::printf(
            "  relay %5d/s: %5d sent in %4.0f ms (tick %.1f ms, %2d in flight at most), %5d "
            "received, lag median %s / p95 %s / max %s ms: %s\n",
            step.rate, step.sent, step.send_ms, step.tick_ms, step.peak_in_flight, step.received,
            fixed(median(step.lags_ms)).c_str(), fixed(percentile(step.lags_ms, 0.95)).c_str(),
            fixed(percentile(step.lags_ms, 1.0)).c_str(),
            step.kept_up() ? "kept up" : ("missed: " + step.miss).c_str());
        std::fflush(stdout);
    }

    Pages& pages_;
    const bench_relay::DevPortal& portal_;
    const Options& options_;
    // Marks the benchmark's reports apart from any the preload page sent itself.
    const std::string tag_ = "relay-bench-" + std::to_string(getpid());
    std::uint64_t next_report_ = 0;
};

// --- 2. Play against the reference.

// Notices, on the host's side, when the game page's first script has run: the devportal's game
// page sets a title of its own (the world's clock) in its first lines, and the game window's
// title rule hands it to the GTK window. A hook on "realize" finds the new window as the shell
// shows it, before its page can have loaded. Main thread only.
class FirstScriptWatch {
  public:
    void install() {
        g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, this,
                                   nullptr);
    }

    // The next new top-level window is watched; `seen` gets the time its title first becomes
    // something other than the product name the shell gives it at creation.
    void arm(std::shared_ptr<std::promise<std::int64_t>> seen) {
        seen_ = std::move(seen);
        watched_ = nullptr;
    }

  private:
    static gboolean on_realize(GSignalInvocationHint*, guint count, const GValue* values,
                               gpointer data) {
        auto* self = static_cast<FirstScriptWatch*>(data);
        if (!self->seen_ || self->watched_ || count < 1) return TRUE;
        auto* object = static_cast<GObject*>(g_value_get_object(&values[0]));
        if (!GTK_IS_WINDOW(object)) return TRUE;
        GtkWindow* window = GTK_WINDOW(object);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) return TRUE;
        self->watched_ = window;
        g_signal_connect(window, "notify::title", G_CALLBACK(on_title), self);
        return TRUE;
    }

    static void on_title(GtkWindow* window, GParamSpec*, gpointer data) {
        const std::int64_t now = monotonic_ns();
        auto* self = static_cast<FirstScriptWatch*>(data);
        const char* title = gtk_window_get_title(window);
        if (!self->seen_ || !title || std::string_view(title) == config::kProductName) return;
        self->seen_->set_value(now);
        self->seen_.reset();
        self->watched_ = nullptr;
        g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_title), self);
    }

    std::shared_ptr<std::promise<std::int64_t>> seen_;
    GtkWindow* watched_ = nullptr;
};

// This process's children, web processes of the engine among them.
std::size_t child_process_count() {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;)
            ++count;
    }
    return count;
}

struct PlayStart {
    std::int64_t start_ns = 0;
    std::promise<std::expected<std::string, std::string>> answered;
};

// One Play, as the launcher page presses it: from its `jugar` call to the game page's first
// script. Afterwards the game window is closed and its web process given time to end.
std::expected<double, std::string> time_play(Pages& pages, FirstScriptWatch& watch) {
    const std::size_t children_before = child_process_count();
    auto seen = std::make_shared<std::promise<std::int64_t>>();
    auto seen_future = seen->get_future();
    auto play = std::make_shared<PlayStart>();
    auto answered = play->answered.get_future();
    pages.shell().post([&pages, &watch, seen, play] {
        watch.arm(seen);
        play->start_ns = monotonic_ns();
        pages.shell().run_javascript(
            app::kLauncherLabel, "await window.__KESTRUNE__.invoke('jugar'); return true;",
            [play](auto result) { play->answered.set_value(std::move(result)); });
    });
    if (answered.wait_for(kCallLimit) != std::future_status::ready) {
        return std::unexpected("jugar did not answer");
    }
    if (auto result = answered.get(); !result) return std::unexpected("jugar: " + result.error());
    if (seen_future.wait_for(std::chrono::seconds(kFirstScriptLimitS)) !=
        std::future_status::ready) {
        return std::unexpected("the game page ran no script within " +
                               std::to_string(kFirstScriptLimitS) + " s");
    }
    const double milliseconds = static_cast<double>(seen_future.get() - play->start_ns) / 1e6;

    auto game_windows = [&pages] {
        return shell::on_main(pages.shell(), [](shell::Shell& s) {
            std::vector<std::string> labels;
            for (std::string& label : s.window_labels()) {
                if (label.starts_with(app::kGameLabelPrefix)) labels.push_back(std::move(label));
            }
            return labels;
        });
    };
    shell::on_main(pages.shell(), [&](shell::Shell& s) {
        for (const std::string& label : game_windows())
            (void)s.destroy(label);
    });
    if (!Pages::eventually([&] { return game_windows().empty(); })) {
        return std::unexpected("the game window did not close");
    }
    // Its web process ends shortly after; the next run should not share the machine with it.
    (void)Pages::eventually([&] { return child_process_count() <= children_before; }, 10s, 10ms);
    return milliseconds;
}

// One start of the start-up benchmark's reference program: from just before fork to its page's
// first script.
std::expected<double, std::string> time_reference(const fs::path& log) {
    auto child = bench_startup::start_ready_child(BENCH_STARTUP_REFERENCE, log);
    if (!child) return std::unexpected("reference: " + child.error());
    reference_group = child->pid;
    auto ready = bench_startup::await_ready(*child, kFirstScriptLimitS, 100, [] {});
    // Closing the socket lets it end.
    child->socket.reset();
    bench_startup::end_group(child->pid, ready ? 10'000ms : 0ms);
    reference_group = 0;
    if (!ready) return std::unexpected("reference: " + ready.error() + "\n" + tail_of(log));
    return static_cast<double>(*ready - child->start_ns) / 1e6;
}

struct PlayResult {
    std::vector<double> play_ms;
    std::vector<double> reference_ms;
};

// One unmeasured run of each first (disk cache, web data folders, the first game web process);
// then they alternate, swapping which goes first every round.
std::expected<PlayResult, std::string> measure_play(Pages& pages, FirstScriptWatch& watch,
                                                    const Options& options,
                                                    const fs::path& scratch) {
    PlayResult result;
    for (int round = -1; round < options.runs; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool play = (round % 2 == 0) == (k == 0);
            auto measured =
                play ? time_play(pages, watch) : time_reference(scratch / "reference.log");
            if (!measured) return std::unexpected(measured.error());
            if (round < 0) continue;
            (play ? result.play_ms : result.reference_ms).push_back(*measured);
            if (options.verbose) {
                std::printf("  run %2d %-9s %7.1f ms\n", round + 1, play ? "play" : "reference",
                            *measured);
                std::fflush(stdout);
            }
        }
    }
    return result;
}

// --- The report.

struct Report {
    RelayResult relay;
    PlayResult play;
};

std::expected<Report, std::string> measure_all(Pages& pages, FirstScriptWatch& watch,
                                               const bench_relay::DevPortal& portal,
                                               const Options& options, const fs::path& scratch) {
    auto relay = Relay(pages, portal, options).measure();
    if (!relay) return std::unexpected(relay.error());
    auto play = measure_play(pages, watch, options, scratch);
    if (!play) return std::unexpected(play.error());
    return Report{std::move(*relay), std::move(*play)};
}

void print_relay(const RelayResult& relay, const Options& options) {
    const std::string best =
        relay.best ? std::to_string(relay.best->rate) + " reports/s kept up with, lag median " +
                         fixed(median(relay.best->lags_ms)) + " ms"
                   : "not even " + std::to_string(kFirstRate) + " reports/s kept up with";
    const std::string missed = relay.lowest_miss ? "; " + std::to_string(relay.lowest_miss->rate) +
                                                       "/s missed (" + relay.lowest_miss->miss + ")"
                                                 : "; the highest rate tried";
    std::printf(
        "relay: %s; at %d/s lag median %s ms%s (steps of %d ms; kept up: all sent on time with "
        "at most %d calls in flight, all arrive, 95%% within %.0f ms of sending; two listeners; "
        "page clocks tick 1 ms)\n",
        best.c_str(), kFirstRate, fixed(median(relay.lowest.lags_ms)).c_str(), missed.c_str(),
        options.step_ms, kMaxInFlight, kLagBoundMs);
}

void print_play(const PlayResult& play, const Options& options) {
    const double play_ms = median(play.play_ms);
    const double reference_ms = median(play.reference_ms);
    std::printf(
        "play: jugar to the game page's first script %.0f ms / reference exec to its first script "
        "%.0f ms = %.2fx (medians of %d runs each)\n",
        play_ms, reference_ms, play_ms / reference_ms, options.runs);
}

// What the benchmark leaves behind, undone whichever way it ends.
struct Cleanup {
    fs::path scratch;
    std::unique_ptr<bench_relay::DevPortal> portal;

    [[noreturn]] void exit(int status) {
        if (portal) portal->stop();
        devportal_pid = 0;
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        std::fflush(nullptr);
        std::_Exit(status);
    }
};

// The whole run's time limit: the worker may be stuck in a wait, so the process ends here.
gboolean on_time_limit(gpointer data) {
    std::fprintf(stderr, "bench_relay: no result in time\n");
    if (reference_group > 0) kill(-reference_group, SIGKILL);
    static_cast<Cleanup*>(data)->exit(1);
}

int fail(const std::string& why) {
    std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "bench_relay: %s\n", options.error().c_str());
        return 2;
    }
    if (!bench_relay::origins_on_loopback()) {
        return fail("this build's origins are not on loopback; build the bench-dev preset");
    }
    auto scratch = bench_relay::make_scratch_profile("kestrune-bench-relay");
    if (!scratch) return fail(scratch.error());
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal_number, on_stop_signal);
    Cleanup cleanup{*scratch, nullptr};

    auto portal = bench_relay::DevPortal::start(KESTRUNE_DEVPORTAL, *scratch);
    if (!portal) cleanup.exit(fail(portal.error()));
    cleanup.portal = std::move(*portal);
    devportal_pid = cleanup.portal->pid();
    if (auto held = cleanup.portal->hold_game_data(); !held) cleanup.exit(fail(held.error()));

    static app::CommandTable commands;
    // Nothing the benchmark does may open the user's browser.
    app::add_launcher_commands(
        commands, {[](const std::string&) { return std::expected<void, std::string>(); }});
    auto shell = shell::GtkShell::create(assembly::make_launcher_shell_options(commands));
    if (!shell) cleanup.exit(fail(shell.error()));

    Pages pages(**shell);
    FirstScriptWatch watch;
    std::optional<std::expected<Report, std::string>> outcome;
    std::thread worker;
    const int status = (*shell)->run([&](shell::GtkShell& s) {
        if (int started = app::start_launcher(s); started != 0) return started;
        watch.install();
        g_timeout_add_seconds(static_cast<guint>(options->timeout_s), on_time_limit, &cleanup);
        worker = std::thread([&] {
            outcome = measure_all(pages, watch, *cleanup.portal, *options, *scratch);
            // Every window closed ends the loop.
            s.post([&s] {
                for (const std::string& label : s.window_labels())
                    (void)s.destroy(label);
                if (s.window_labels().empty()) s.quit(0);
            });
        });
        return 0;
    });
    if (worker.joinable()) worker.join();
    if (status != 0) cleanup.exit(fail("the launcher did not start"));
    if (!outcome || !*outcome) cleanup.exit(fail(outcome ? outcome->error() : "no result"));
    print_relay((*outcome)->relay, *options);
    print_play((*outcome)->play, *options);
    cleanup.exit(0);
}
