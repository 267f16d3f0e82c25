// What the benchmarks read of their own process tree in /proc: the descendants of the driver
// (which makes itself a child subreaper, so that even a process orphaned by a double fork stays
// in its tree), their names, resident and proportional memory, and processor time.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline std::string read_proc_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Descendant {
    pid_t pid;
    pid_t parent;
};

// The direct children of `pid`, from every one of its threads (a child belongs to the thread
// that forked it).
inline void add_children(pid_t pid, std::vector<Descendant>& out) {
    struct DirClose {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, DirClose> dir(opendir(tasks.c_str()));
    if (!dir) return;  // already gone
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream children(read_proc_file(tasks + "/" + entry->d_name + "/children"));
        for (pid_t child; children >> child;)
            out.push_back({child, pid});
    }
}

// Every descendant of `root`, parents before their children.
inline std::vector<Descendant> descendants_of(pid_t root) {
    std::vector<Descendant> found;
    add_children(root, found);
    for (std::size_t next = 0; next < found.size(); ++next)
        add_children(found[next].pid, found);
    return found;
}

inline std::vector<Descendant> descendants_of_self() {
    return descendants_of(getpid());
}

inline std::string executable_of(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// A child between fork and exec is a copy of its parent: its resident pages are the parent's,
// shared, and counting them again would add a spike of the parent's size to the sum.
inline bool is_unexecuted_copy(const Descendant& process) {
    const std::string executable = executable_of(process.pid);
    return !executable.empty() && executable == executable_of(process.parent);
}

// The kernel's name of the process (at most 15 bytes), "" once it is gone.
inline std::string process_name(pid_t pid) {
    std::string name = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

inline std::uint64_t resident_bytes(pid_t pid) {
    // statm's second field is the resident set in pages, the same figure as VmRSS.
    std::istringstream statm(read_proc_file("/proc/" + std::to_string(pid) + "/statm"));
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The proportional set size: each page shared with other processes counted by its share, so
// that the sum over processes is what they hold together.
inline std::uint64_t proportional_bytes(pid_t pid, std::string_view field = "Pss:") {
    std::istringstream rollup(read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

// The part of the proportional set size in anonymous memory (heaps, the engine's caches, the
// JavaScript heap), as opposed to mapped files (libraries, fonts) and shared memory.
inline std::uint64_t proportional_anonymous_bytes(pid_t pid) {
    return proportional_bytes(pid, "Pss_Anon:");
}

// What a program holds whatever else runs on the machine: PSS splits a library's pages with
// every process that maps them, other programs' too (other web views on the machine lower a
// program's PSS), so beside it the benchmark counts each mapped file's resident pages once for
// the whole program (the most any of its processes has of that file) and adds the anonymous
// memory (which its processes, started by exec, do not share).
struct Footprint {
    std::map<std::string, std::uint64_t> file_bytes;
    std::uint64_t anonymous_bytes = 0;

    void add_process(pid_t pid) {
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::map<std::string, std::uint64_t> files;
        std::string path;
        for (std::string line; std::getline(smaps, line);) {
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                !(line[0] >= 'A' && line[0] <= 'Z')) {
                const auto slash = line.find('/');
                path = slash == std::string::npos ? std::string() : line.substr(slash);
            } else if (line.starts_with("Rss:") && !path.empty()) {
                files[path] += std::stoull(line.substr(4)) * 1024;
            } else if (line.starts_with("Anonymous:")) {
                // A file's pages written by the process (its copy-on-write data) are its own.
                const std::uint64_t anonymous = std::stoull(line.substr(10)) * 1024;
                anonymous_bytes += anonymous;
                if (!path.empty()) files[path] -= std::min(files[path], anonymous);
            }
        }
        for (const auto& [file, bytes] : files)
            file_bytes[file] = std::max(file_bytes[file], bytes);
    }

    std::uint64_t total() const {
        std::uint64_t sum = anonymous_bytes;
        for (const auto& [file, bytes] : file_bytes)
            sum += bytes;
        return sum;
    }
};

// What one thread of a process has used so far: its name, its time on a processor (from
// schedstat, in nanoseconds, where /proc/PID/stat counts in ticks of 10 ms) and how often it has
// been switched in (voluntary and involuntary context switches). A thread that sleeps between
// timers wakes once per switch, so the growth of `switches` over a window counts its wakeups.
struct ThreadUse {
    std::string name;
    std::uint64_t run_ns = 0;
    std::uint64_t switches = 0;
};

// Every thread of `pid` now, by thread id.
inline std::map<pid_t, ThreadUse> thread_uses(pid_t pid) {
    std::map<pid_t, ThreadUse> uses;
    struct DirClose {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, DirClose> dir(opendir(tasks.c_str()));
    if (!dir) return uses;
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        ThreadUse use;
        use.name = read_proc_file(task + "/comm");
        if (!use.name.empty() && use.name.back() == '\n') use.name.pop_back();
        std::istringstream schedstat(read_proc_file(task + "/schedstat"));
        schedstat >> use.run_ns;
        std::istringstream status(read_proc_file(task + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                use.switches += std::stoull(line.substr(24));
            } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                use.switches += std::stoull(line.substr(27));
            }
        }
        uses[static_cast<pid_t>(std::stol(entry->d_name))] = std::move(use);
    }
    return uses;
}

// User and system processor time so far, in milliseconds; 0 once the process is gone.
inline double cpu_milliseconds(pid_t pid) {
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // "pid (comm) state ..." with user and system time as fields 14 and 15.
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double milliseconds = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) milliseconds += std::stod(field) * tick_ms;
    }
    return milliseconds;
}

inline double mebibytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace bench
