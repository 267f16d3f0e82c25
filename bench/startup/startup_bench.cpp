// Start-up benchmark: runs the launcher's start-up program and a minimal WebKitGTK program in
// turn, N times each, and compares the median time from exec to each page's first script and
// the median peak resident memory of each program's whole process tree (the program and the web
// engine's processes it starts).
//
//   bench_startup [--runs N] [--timeout SECONDS] [--verbose]
//
// Both programs sit next to this driver. The driver makes itself a child subreaper, so every
// process a program starts, even one orphaned by a double fork, stays in the driver's tree: the
// sum of resident memory over all descendants of the driver is the program's footprint.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "median.hpp"
#include "positive_number.hpp"
#include "process_tree.hpp"
#include "ready_child.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double kTimeTarget = 1.10;
constexpr double kMemoryTarget = 1.10;
constexpr int kSampleMilliseconds = 5;
using bench::cpu_milliseconds;
using bench::Descendant;
using bench::descendants_of_self;
using bench::is_unexecuted_copy;
using bench::mebibytes;
using bench::median;
using bench::process_name;
using bench::resident_bytes;
using bench_startup::monotonic_ns;

// Resident memory of the tree, sampled: the peak of the sum and how it was made up, with each
// process's name (kept for processes that end before the ready signal, too).
class TreeSampler {
  public:
    void sample() {
        std::uint64_t total = 0;
        std::map<pid_t, std::uint64_t> now;
        for (const Descendant& process : descendants_of_self()) {
            if (is_unexecuted_copy(process)) continue;
            // Read every time: a process may exec after it was first seen.
            std::string name = process_name(process.pid);
            if (name.empty()) continue;  // gone since it was listed
            names_[process.pid] = std::move(name);
            const std::uint64_t bytes = resident_bytes(process.pid);
            now[process.pid] = bytes;
            total += bytes;
        }
        if (total > peak_) {
            peak_ = total;
            at_peak_ = std::move(now);
        }
    }
    std::uint64_t peak() const { return peak_; }
    // Each process's share of the peak, 0 when it was not running then.
    std::uint64_t at_peak(pid_t pid) const {
        auto found = at_peak_.find(pid);
        return found == at_peak_.end() ? 0 : found->second;
    }
    const std::map<pid_t, std::string>& names() const { return names_; }

  private:
    std::uint64_t peak_ = 0;
    std::map<pid_t, std::uint64_t> at_peak_;
    std::map<pid_t, std::string> names_;
};

// One process of the tree at the ready signal: what it is and what it has cost so far.
struct ProcessCost {
    std::string name;
    double cpu_milliseconds = 0;
    double resident_mib = 0;
    double at_peak_mib = 0;
};

// Every process the sampler saw; those still running have their processor time so far.
std::vector<ProcessCost> tree_costs(const TreeSampler& sampler) {
    std::vector<ProcessCost> costs;
    for (const auto& [pid, name] : sampler.names()) {
        ProcessCost cost{name, 0, 0, mebibytes(sampler.at_peak(pid))};
        if (kill(pid, 0) == 0) {
            cost.cpu_milliseconds = cpu_milliseconds(pid);
            cost.resident_mib = mebibytes(resident_bytes(pid));
        }
        costs.push_back(std::move(cost));
    }
    return costs;
}

// Waits for every descendant to end; after `grace_ms` the stragglers are killed.
void reap_all(pid_t group, int grace_ms) {
    const std::int64_t deadline = monotonic_ns() + std::int64_t{grace_ms} * 1'000'000;
    bool killed = false;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0) continue;
        if (ended < 0 && errno == ECHILD) return;
        if (!killed && monotonic_ns() > deadline) {
            kill(-group, SIGKILL);
            for (const Descendant& process : descendants_of_self())
                kill(process.pid, SIGKILL);
            killed = true;
        }
        usleep(2'000);
    }
}

std::string tail_of(const fs::path& log) {
    std::string text = bench::read_proc_file(log);
    constexpr std::size_t kKeep = 2000;
    return text.size() > kKeep ? "..." + text.substr(text.size() - kKeep) : text;
}

struct Measure {
    double milliseconds = 0;
    double peak_mib = 0;
    // Each process at the ready signal. Processor time is less disturbed by other load on the
    // machine than wall-clock time, so it tells a real difference from noise.
    std::vector<ProcessCost> processes;
};

// The process group of the program being measured, for the signal handler.
volatile sig_atomic_t running_group = 0;

// Stopped from outside (a time limit, Ctrl-C): the measured program and its web processes go
// too, rather than living on without their driver.
void on_stop_signal(int signal_number) {
    if (running_group > 0) kill(-running_group, SIGKILL);
    _exit(128 + signal_number);
}

// One start of `program`, from just before fork to its ready signal.
std::expected<Measure, std::string> run_once(const fs::path& program, const fs::path& log,
                                             int timeout_s) {
    auto child = bench_startup::start_ready_child(program, log);
    if (!child) return std::unexpected(child.error());
    running_group = child->pid;
    TreeSampler sampler;
    auto ready = bench_startup::await_ready(*child, timeout_s, kSampleMilliseconds,
                                            [&sampler] { sampler.sample(); });
    // The program waits for this last sample before it ends.
    sampler.sample();
    std::vector<ProcessCost> processes = tree_costs(sampler);
    child->socket.reset();
    reap_all(child->pid, ready ? 10'000 : 0);
    running_group = 0;

    if (!ready) {
        return std::unexpected(program.filename().string() + ": " + ready.error() + "\n" +
                               tail_of(log));
    }
    return Measure{static_cast<double>(*ready - child->start_ns) / 1e6, mebibytes(sampler.peak()),
                   std::move(processes)};
}

struct Options {
    int runs = 15;
    int timeout_s = 30;
    bool verbose = false;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    auto parsed = bench::parse_arguments(
        argc, argv, {{"--runs", &options.runs}, {"--timeout", &options.timeout_s}},
        {{"--verbose", &options.verbose}});
    if (!parsed) return std::unexpected(parsed.error());
    return options;
}

struct Program {
    const char* name;
    fs::path path;
    std::vector<Measure> runs;

    std::vector<double> each(double Measure::*field) const {
        std::vector<double> values;
        for (const Measure& run : runs)
            values.push_back(run.*field);
        return values;
    }
};

// Per process name, the medians of processor time and resident memory at the ready signal and
// of its share of the peak: where the two programs' costs differ.
void print_breakdown(const Program& program) {
    std::vector<std::string> names;
    for (const Measure& run : program.runs) {
        for (const ProcessCost& process : run.processes) {
            if (std::ranges::find(names, process.name) == names.end()) {
                names.push_back(process.name);
            }
        }
    }
    names.push_back("(all)");
    for (const std::string& name : names) {
        std::vector<double> cpu;
        std::vector<double> resident;
        std::vector<double> peak;
        for (const Measure& run : program.runs) {
            double run_cpu = 0;
            double run_resident = 0;
            double run_peak = 0;
            for (const ProcessCost& process : run.processes) {
                if (name != "(all)" && process.name != name) continue;
                run_cpu += process.cpu_milliseconds;
                run_resident += process.resident_mib;
                run_peak += process.at_peak_mib;
            }
            cpu.push_back(run_cpu);
            resident.push_back(run_resident);
            peak.push_back(run_peak);
        }
        std::printf("  %-9s %-16s cpu %5.0f ms  RSS %6.1f MiB  at the peak %6.1f MiB\n",
                    program.name, name.c_str(), median(cpu), median(resident), median(peak));
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "bench_startup: %s\n", options.error().c_str());
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "bench_startup: cannot become a subreaper: %s\n",
                     std::strerror(errno));
        return 1;
    }
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal_number, on_stop_signal);
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    Program programs[2] = {{"ours", here / "bench_startup_ours", {}},
                           {"reference", here / "bench_startup_reference", {}}};
    const fs::path log_dir = fs::temp_directory_path();

    // One unmeasured start each fills the disk cache and creates the web data folders; then the
    // two alternate, swapping which goes first every round so neither always follows the other.
    for (int round = -1; round < options->runs; ++round) {
        for (int k = 0; k < 2; ++k) {
            Program& program = programs[round % 2 == 0 ? k : 1 - k];
            const fs::path log = log_dir / ("bench_startup_" + std::string(program.name) + ".log");
            auto measure = run_once(program.path, log, options->timeout_s);
            if (!measure) {
                std::fprintf(stderr, "bench_startup: %s\n", measure.error().c_str());
                return 1;
            }
            if (round < 0) continue;
            if (options->verbose) {
                std::printf("  run %2d %-9s %7.1f ms %7.1f MiB\n", round + 1, program.name,
                            measure->milliseconds, measure->peak_mib);
            }
            program.runs.push_back(std::move(*measure));
        }
    }

    const double ours_ms = median(programs[0].each(&Measure::milliseconds));
    const double reference_ms = median(programs[1].each(&Measure::milliseconds));
    const double ours_mib = median(programs[0].each(&Measure::peak_mib));
    const double reference_mib = median(programs[1].each(&Measure::peak_mib));
    const double time_ratio = ours_ms / reference_ms;
    const double memory_ratio = ours_mib / reference_mib;
    if (options->verbose) {
        std::printf("  at the first script, medians by process:\n");
        for (const Program& program : programs)
            print_breakdown(program);
    }
    std::printf(
        "startup: ours %.0f ms / reference %.0f ms = %.2fx; peak RSS ours %.0f MiB / reference "
        "%.0f MiB = %.2fx (medians of %d runs each; targets %.2fx: time %s, memory %s)\n",
        ours_ms, reference_ms, time_ratio, ours_mib, reference_mib, memory_ratio, options->runs,
        kTimeTarget, time_ratio <= kTimeTarget ? "met" : "missed",
        memory_ratio <= kMemoryTarget ? "met" : "missed");
    return 0;
}
