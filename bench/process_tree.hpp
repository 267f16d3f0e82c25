// What the benchmarks read of their own process tree in /proc: the descendants of the driver
// (which makes itself a child subreaper, so that even a process orphaned by a double fork stays
// in its tree), their names, resident and proportional memory, and processor time.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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
inline std::uint64_t proportional_bytes(pid_t pid) {
    std::istringstream rollup(read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) * 1024;
    }
    return 0;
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
