// The driver's end of the ready signal (ready_signal.hpp): starts a measured program with the
// signal socket as its descriptor 3 and reads the time at which its page's first script ran.
// The start-up benchmark times its two programs with it; the relay benchmark times the same
// reference program beside Play.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ready_signal.hpp"

namespace bench_startup {

// An owned file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

inline std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A started program. Its pid is also its process group, so that the web processes it starts can
// be ended together with it. Closing `socket` lets the program end after its signal.
struct ReadyChild {
    pid_t pid = -1;
    Fd socket;
    // Taken just before fork: the start of what is measured.
    std::int64_t start_ns = 0;
};

// Starts `program` without arguments in a process group of its own, standard input from
// /dev/null, standard output and error into `log`, the ready socket as descriptor 3. Between
// fork and exec the child only makes async-signal-safe calls, so the caller may have threads.
inline std::expected<ReadyChild, std::string> start_ready_child(
    const std::filesystem::path& program, const std::filesystem::path& log) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
    }
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    Fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log_fd.get() < 0 || null_fd.get() < 0) {
        return std::unexpected("cannot open " + log.string() + " or /dev/null");
    }

    const std::int64_t start = monotonic_ns();
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        dup2(null_fd.get(), STDIN_FILENO);
        dup2(log_fd.get(), STDOUT_FILENO);
        dup2(log_fd.get(), STDERR_FILENO);
        // Last, as the log may have been descriptor 3.
        if (theirs.get() == kReadyFd) {
            fcntl(kReadyFd, F_SETFD, 0);
        } else {
            dup2(theirs.get(), kReadyFd);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Also here: the group must exist before the caller signals it, whichever process runs first.
    setpgid(pid, pid);
    return ReadyChild{pid, std::move(ours), start};
}

// Waits for the program's ready signal for up to `timeout_s` seconds from its start, calling
// `between()` before each wait of at most `slice_ms` (the start-up driver samples memory there).
// Returns the CLOCK_MONOTONIC time the program reported, or why there is none.
template <typename Between>
std::expected<std::int64_t, std::string> await_ready(const ReadyChild& child, int timeout_s,
                                                     int slice_ms, Between between) {
    const std::int64_t deadline = child.start_ns + std::int64_t{timeout_s} * 1'000'000'000;
    std::string line;
    for (;;) {
        between();
        pollfd ready{child.socket.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, slice_ms);
        if (polled < 0 && errno != EINTR)
            return std::unexpected(std::string("poll: ") + std::strerror(errno));
        if (polled > 0) {
            char chunk[64];
            const ssize_t got = read(child.socket.get(), chunk, sizeof chunk);
            if (got <= 0) return std::unexpected("it ended before its page's first script");
            line.append(chunk, static_cast<std::size_t>(got));
            if (line.find('\n') != std::string::npos) break;
        }
        if (monotonic_ns() > deadline) {
            return std::unexpected("no first script after " + std::to_string(timeout_s) + " s");
        }
    }
    std::int64_t ready_ns = 0;
    auto parsed = std::from_chars(line.data(), line.data() + line.size(), ready_ns);
    if (parsed.ec != std::errc() || ready_ns < child.start_ns) {
        return std::unexpected("bad ready signal `" + line + "`");
    }
    return ready_ns;
}

// Waits for the process `group` (its leader is our child) and every process left in its group
// to end, for at most `grace`; then kills what is left.
inline void end_group(pid_t group, std::chrono::milliseconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < until) {
        if (!reaped) reaped = waitpid(group, nullptr, WNOHANG) == group;
        if (reaped && kill(-group, 0) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(-group, SIGKILL);
    if (!reaped) waitpid(group, nullptr, 0);
}

}  // namespace bench_startup
