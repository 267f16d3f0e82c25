// At-rest benchmark: what the launcher costs while it stays open beside the game, against the
// start-up benchmark's reference program (one window, one web view, a one-line page) kept open
// just as long. Each run starts one program, waits until it has settled (the launcher: its
// preload against the devportal finished and its window gone), takes the proportional set size
// (PSS) of every process of the program when `--settle` seconds have passed since its start,
// and then its processor time over the next `--window` seconds. The two programs run one after
// the other, never side by side: PSS splits each shared page among every process that maps it,
// so a second program running would lower the figures of the first.
//
//   bench_rest [--runs N] [--settle SECONDS] [--window SECONDS] [--launcher-only]
//              [--reference-only] [--verbose]
//
// --launcher-only leaves the reference out, to compare builds of the launcher with each other;
// --reference-only leaves the launcher out, to compare the engine's renderers (see machine.hpp).
//
// Needs a build whose origins are on loopback (the bench-dev preset), a display, and the ports
// of those origins free. The launcher runs with a scratch profile that the benchmark removes.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "median.hpp"
#include "positive_number.hpp"
#include "process_tree.hpp"
#include "relay/devportal_child.hpp"
#include "startup/ready_child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::median;
using bench_startup::monotonic_ns;

namespace {

constexpr double kMemoryTarget = 1.10;
constexpr double kCpuTarget = 2.0;
constexpr int kReadyLimitS = 30;

struct Options {
    int runs = 3;
    int settle_s = 40;
    int window_s = 60;
    bool launcher_only = false;
    bool reference_only = false;
    bool verbose = false;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    auto parsed = bench::parse_arguments(argc, argv,
                                         {{"--runs", &options.runs},
                                          {"--settle", &options.settle_s},
                                          {"--window", &options.window_s}},
                                         {{"--launcher-only", &options.launcher_only},
                                          {"--reference-only", &options.reference_only},
                                          {"--verbose", &options.verbose}});
    if (!parsed) return std::unexpected(parsed.error());
    return options;
}

volatile sig_atomic_t devportal_pid = 0;
volatile sig_atomic_t running_group = 0;

void on_stop_signal(int signal_number) {
    if (running_group > 0) kill(-running_group, SIGKILL);
    if (devportal_pid > 0) kill(devportal_pid, SIGTERM);
    _exit(128 + signal_number);
}

// What a process of a program is: the engine's web and network processes by their names, the
// program itself, anything else by its own name.
std::string role_of(pid_t pid, pid_t program) {
    if (pid == program) return "UI";
    const std::string name = bench::process_name(pid);
    if (name.starts_with("WebKitWebProces")) return "web";
    if (name.starts_with("WebKitNetworkPr")) return "network";
    return name;
}

// The processes of the program now running: every descendant of the driver but the devportal.
std::vector<pid_t> program_processes() {
    std::vector<pid_t> pids;
    for (const bench::Descendant& process : bench::descendants_of_self()) {
        if (process.pid == devportal_pid || bench::is_unexecuted_copy(process)) continue;
        pids.push_back(process.pid);
    }
    return pids;
}

std::size_t web_process_count(pid_t program) {
    return std::ranges::count_if(program_processes(),
                                 [&](pid_t pid) { return role_of(pid, program) == "web"; });
}

// One program at rest: PSS and processor time over the window, by role.
struct Rest {
    std::map<std::string, double> pss_mib;
    std::map<std::string, double> anonymous_mib;
    std::map<std::string, double> graphics_driver_mib;
    // The program's memory with each mapped file counted once (see bench::Footprint).
    double footprint_mib = 0;
    bool gpu = false;
    std::map<std::string, double> cpu_ms_per_minute;
    // Wakeups per minute by "role thread-name" over the window.
    std::map<std::string, double> wakeups_per_minute;

    double total(const std::map<std::string, double>& by_role) const {
        double sum = 0;
        for (const auto& [role, value] : by_role)
            sum += value;
        return sum;
    }
};

void sleep_until_ns(std::int64_t when) {
    while (monotonic_ns() < when)
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::min<std::int64_t>(when - monotonic_ns(), 100'000'000)));
}

// Ends a measured program and its web processes; reaps what the engine left orphaned to us as
// subreaper, so that no ended process lingers in the next program's tree.
void end_program(pid_t group) {
    kill(group, SIGTERM);
    bench_startup::end_group(group, 10'000ms);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::expected<Rest, std::string> measure_rest(const bench_startup::ReadyChild& child,
                                              const Options& options) {
    const std::int64_t settled = child.start_ns + std::int64_t{options.settle_s} * 1'000'000'000;
    sleep_until_ns(settled);
    Rest rest;
    // Per thread, so that the window's processor time is counted in nanoseconds, not ticks; a
    // thread that ends within the window takes its part of it along (rare at rest).
    std::map<pid_t, std::pair<std::string, std::map<pid_t, bench::ThreadUse>>> before;
    bench::Footprint footprint;
    for (pid_t pid : program_processes()) {
        const std::string role = role_of(pid, child.pid);
        rest.pss_mib[role] += bench::mebibytes(bench::proportional_bytes(pid));
        rest.anonymous_mib[role] += bench::mebibytes(bench::proportional_anonymous_bytes(pid));
        rest.graphics_driver_mib[role] += bench::mebibytes(bench::graphics_driver_bytes(pid));
        footprint.add_process(pid);
        rest.gpu = rest.gpu || bench::maps_gpu_device(pid);
        before[pid] = {role, bench::thread_uses(pid)};
    }
    rest.footprint_mib = bench::mebibytes(footprint.total());
    sleep_until_ns(settled + std::int64_t{options.window_s} * 1'000'000'000);
    const double per_minute = 60.0 / options.window_s;
    for (pid_t pid : program_processes()) {
        const auto found = before.find(pid);
        const std::string role =
            found != before.end() ? found->second.first : role_of(pid, child.pid);
        const std::map<pid_t, bench::ThreadUse> none;
        const auto& earlier = found != before.end() ? found->second.second : none;
        for (const auto& [tid, now] : bench::thread_uses(pid)) {
            const auto then = earlier.find(tid);
            const bench::ThreadUse start =
                then != earlier.end() ? then->second : bench::ThreadUse{};
            rest.cpu_ms_per_minute[role] +=
                static_cast<double>(now.run_ns - std::min(now.run_ns, start.run_ns)) / 1e6 *
                per_minute;
            if (now.switches > start.switches) {
                rest.wakeups_per_minute[role + " " + now.name] +=
                    static_cast<double>(now.switches - start.switches) * per_minute;
            }
        }
    }
    if (kill(child.pid, 0) != 0) return std::unexpected("it ended while at rest");
    return rest;
}

// The reference: started, its page's first script awaited, then left open at rest.
std::expected<Rest, std::string> reference_at_rest(const fs::path& log, const Options& options) {
    auto child = bench_startup::start_ready_child(BENCH_STARTUP_REFERENCE, log);
    if (!child) return std::unexpected("reference: " + child.error());
    running_group = child->pid;
    auto ready = bench_startup::await_ready(*child, kReadyLimitS, 100, [] {});
    auto rest = ready ? measure_rest(*child, options)
                      : std::expected<Rest, std::string>(std::unexpected(ready.error()));
    end_program(child->pid);
    running_group = 0;
    if (!rest) return std::unexpected("reference: " + rest.error());
    return rest;
}

// The launcher: started as a player starts it; its preload has finished once a second web
// process (the hidden preload window's) has come and gone again.
std::expected<Rest, std::string> launcher_at_rest(const fs::path& log, const Options& options) {
    auto child = bench_startup::start_ready_child(KESTRUNE_PROGRAM, log);
    if (!child) return std::unexpected("launcher: " + child.error());
    running_group = child->pid;
    const std::int64_t settled = child->start_ns + std::int64_t{options.settle_s} * 1'000'000'000;
    bool preloading = false;
    bool preloaded = false;
    while (!preloaded && monotonic_ns() < settled) {
        const std::size_t web = web_process_count(child->pid);
        preloading = preloading || web >= 2;
        preloaded = preloading && web == 1;
        std::this_thread::sleep_for(50ms);
    }
    auto rest = preloaded ? measure_rest(*child, options)
                          : std::expected<Rest, std::string>(std::unexpected(
                                "its preload had not finished " + std::to_string(options.settle_s) +
                                " s after its start"));
    end_program(child->pid);
    running_group = 0;
    if (!rest)
        return std::unexpected("launcher: " + rest.error() + "\n" + bench::read_proc_file(log));
    return rest;
}

// One figure of every run, 0 where a run has none.
std::vector<double> each_run(const std::vector<Rest>& runs,
                             std::map<std::string, double> Rest::*figure, const std::string& key) {
    std::vector<double> values;
    for (const Rest& run : runs) {
        const auto found = (run.*figure).find(key);
        values.push_back(found == (run.*figure).end() ? 0 : found->second);
    }
    return values;
}

// The medians (and ranges) of each role's PSS, its anonymous part and processor time, and the
// threads that wake most.
void print_roles(const char* program, const std::vector<Rest>& runs) {
    std::vector<std::string> roles;
    for (const Rest& run : runs) {
        for (const auto& [role, value] : run.pss_mib) {
            if (std::ranges::find(roles, role) == roles.end()) roles.push_back(role);
        }
    }
    for (const std::string& role : roles) {
        std::vector<double> pss = each_run(runs, &Rest::pss_mib, role);
        std::vector<double> anonymous = each_run(runs, &Rest::anonymous_mib, role);
        std::vector<double> cpu = each_run(runs, &Rest::cpu_ms_per_minute, role);
        std::vector<double> driver = each_run(runs, &Rest::graphics_driver_mib, role);
        std::printf("  %-9s %-8s PSS %s MiB (anonymous %s, GL driver %s)  cpu %s ms/min\n", program,
                    role.c_str(), bench::median_and_range(pss, 1).c_str(),
                    bench::median_and_range(anonymous, 1).c_str(),
                    bench::median_and_range(driver, 1).c_str(),
                    bench::median_and_range(cpu, 0).c_str());
    }
    // The threads that wake most: what keeps a program at rest from sleeping.
    std::map<std::string, double> threads;
    for (const Rest& run : runs) {
        for (const auto& [thread, ignored] : run.wakeups_per_minute)
            threads[thread] = median(each_run(runs, &Rest::wakeups_per_minute, thread));
    }
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [thread, wakeups] : threads)
        busiest.emplace_back(wakeups, thread);
    std::ranges::sort(busiest, std::greater<>());
    double all = 0;
    for (const auto& [wakeups, thread] : busiest)
        all += wakeups;
    std::printf("  %-9s wakeups %.0f/min; most:", program, all);
    for (std::size_t i = 0; i < busiest.size() && i < 8; ++i)
        std::printf("%s %s %.0f", i ? "," : "", busiest[i].second.c_str(), busiest[i].first);
    std::printf("\n");
}

int fail(const std::string& why) {
    std::fprintf(stderr, "bench_rest: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "bench_rest: %s\n", options.error().c_str());
        return 2;
    }
    if (!bench_relay::origins_on_loopback()) {
        return fail("this build's origins are not on loopback; build the bench-dev preset");
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return fail(std::string("cannot become a subreaper: ") + std::strerror(errno));
    }
    auto scratch = bench_relay::make_scratch_profile("kestrune-bench-rest");
    if (!scratch) return fail(scratch.error());
    // A launcher that cannot start says so on its standard error, not in a dialog nobody answers;
    // the reference stays open after its first script.
    setenv("KESTRUNE_SIN_DIALOGO", "1", 1);
    setenv("BENCH_AT_REST", "1", 1);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal_number, on_stop_signal);

    std::printf("machine at the start: %s\n", bench::machine_line().c_str());
    std::fflush(stdout);
    int status = 0;
    std::vector<Rest> ours;
    std::vector<Rest> reference;
    {
        auto portal = bench_relay::DevPortal::start(KESTRUNE_DEVPORTAL, *scratch);
        if (!portal) {
            status = fail(portal.error());
        } else {
            devportal_pid = (*portal)->pid();
            // Alternating, and swapping which goes first every round.
            for (int round = 0; round < options->runs && status == 0; ++round) {
                for (int k = 0; k < 2 && status == 0; ++k) {
                    const bool launcher = (round % 2 == 0) == (k == 0);
                    if (!launcher && options->launcher_only) continue;
                    if (launcher && options->reference_only) continue;
                    auto rest = launcher ? launcher_at_rest(*scratch / "launcher.log", *options)
                                         : reference_at_rest(*scratch / "reference.log", *options);
                    if (!rest) {
                        status = fail(rest.error());
                        break;
                    }
                    if (options->verbose) {
                        std::printf("  run %d %-9s PSS %6.1f MiB  cpu %5.0f ms/min\n", round + 1,
                                    launcher ? "ours" : "reference", rest->total(rest->pss_mib),
                                    rest->total(rest->cpu_ms_per_minute));
                        std::fflush(stdout);
                    }
                    (launcher ? ours : reference).push_back(std::move(*rest));
                }
            }
            (*portal)->stop();
            devportal_pid = 0;
        }
    }
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    if (status != 0) return status;

    if (options->verbose) {
        std::printf("  at rest, medians by process:\n");
        print_roles("ours", ours);
        print_roles("reference", reference);
    }
    const auto values = [](const std::vector<Rest>& runs, auto pick) {
        std::vector<double> picked;
        for (const Rest& run : runs)
            picked.push_back(pick(run));
        return picked;
    };
    const auto pss = [](const Rest& rest) { return rest.total(rest.pss_mib); };
    const auto cpu = [](const Rest& rest) { return rest.total(rest.cpu_ms_per_minute); };
    const auto own = [](const Rest& rest) { return rest.footprint_mib; };
    const auto drivers = [](const Rest& rest) { return rest.total(rest.graphics_driver_mib); };
    std::printf("machine at the end: %s\n", bench::machine_line().c_str());
    if (options->launcher_only || options->reference_only) {
        const auto& runs = options->launcher_only ? ours : reference;
        std::printf(
            "rest: PSS %s %s MiB, each file once %s MiB (GL driver %s); cpu %s ms/min (medians "
            "(min-max) of %d runs)\n",
            options->launcher_only ? "ours" : "reference",
            bench::median_and_range(values(runs, pss), 0).c_str(),
            bench::median_and_range(values(runs, own), 0).c_str(),
            bench::median_and_range(values(runs, drivers), 0).c_str(),
            bench::median_and_range(values(runs, cpu), 0).c_str(), options->runs);
        return 0;
    }
    // Each round's launcher and reference ran next to each other: the ratio within a round is
    // less moved by the machine's load changing than the ratio of two medians.
    const auto ratios = [&](auto pick, double floor) {
        std::vector<double> each;
        for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
            each.push_back(pick(ours[i]) / std::max(pick(reference[i]), floor));
        return bench::median_and_range(each, 2);
    };
    const double ours_mib = median(values(ours, pss));
    const double reference_mib = median(values(reference, pss));
    const double ours_cpu = median(values(ours, cpu));
    const double reference_cpu = median(values(reference, cpu));
    const double memory_ratio = ours_mib / reference_mib;
    const double cpu_ratio = ours_cpu / std::max(reference_cpu, 1.0);
    const double ours_own = median(values(ours, own));
    const double reference_own = median(values(reference, own));
    const double own_ratio = ours_own / reference_own;
    const auto renderer = [](const std::vector<Rest>& runs, double driver_mib) {
        const bool gpu = std::ranges::any_of(runs, [](const Rest& run) { return run.gpu; });
        return bench::renderer_of(driver_mib > 0.5 ? 1 : 0, gpu);
    };
    const double ours_driver = median(values(ours, drivers));
    const double reference_driver = median(values(reference, drivers));
    // The reference renders as the engine chooses on this machine (on a GPU when it finds one,
    // with compositing), the launcher always without compositing: the reference's renderer moves
    // the ratio more than anything of the launcher's.
    std::printf(
        "rest: renderer: ours %s (GL driver PSS %.0f MiB), reference %s (GL driver PSS %.0f "
        "MiB)\n",
        renderer(ours, ours_driver).c_str(), ours_driver,
        renderer(reference, reference_driver).c_str(), reference_driver);
    std::printf(
        "rest: PSS ours %s MiB / reference %s MiB = %.2fx (per round %s; target %.2fx %s)\n",
        bench::median_and_range(values(ours, pss), 0).c_str(),
        bench::median_and_range(values(reference, pss), 0).c_str(), memory_ratio,
        ratios(pss, 1.0).c_str(), kMemoryTarget, memory_ratio <= kMemoryTarget ? "met" : "missed");
    // PSS falls as other programs on the machine map the same libraries; this figure does not.
    std::printf(
        "rest: each file once ours %s MiB / reference %s MiB = %.2fx (per round %s; target %.2fx "
        "%s)\n",
        bench::median_and_range(values(ours, own), 0).c_str(),
        bench::median_and_range(values(reference, own), 0).c_str(), own_ratio,
        ratios(own, 1.0).c_str(), kMemoryTarget, own_ratio <= kMemoryTarget ? "met" : "missed");
    std::printf(
        "rest: cpu ours %s ms/min / reference %s ms/min = %.2fx (per round %s; target %.1fx %s) "
        "(%d s after start, cpu over the next %d s; medians (min-max) of %d runs each)\n",
        bench::median_and_range(values(ours, cpu), 0).c_str(),
        bench::median_and_range(values(reference, cpu), 0).c_str(), cpu_ratio,
        ratios(cpu, 1.0).c_str(), kCpuTarget, cpu_ratio <= kCpuTarget ? "met" : "missed",
        options->settle_s, options->window_s, options->runs);
    return 0;
}
