// How a measured program tells the start-up driver that its page's first script has run: it
// writes its CLOCK_MONOTONIC time in nanoseconds, as decimal text, to the socket the driver
// passes as fd 3, waits until the driver has taken its last memory sample (the driver closes the
// socket), then ends. Run on its own (no fd 3), the program just ends at that point. A program
// measured at rest signals and goes on running until the driver ends it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench_startup {

inline constexpr int kReadyFd = 3;

// Sends the time now; false when there is no driver to send it to.
inline bool signal_ready() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[32];
    const int length =
        std::snprintf(text, sizeof text, "%lld\n",
                      static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    return length > 0 && send(kReadyFd, text, static_cast<std::size_t>(length), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(length);
}

[[noreturn]] inline void signal_ready_and_exit() {
    if (signal_ready()) {
        // Stay alive, web processes included, until the driver has sampled the tree.
        char byte;
        while (read(kReadyFd, &byte, 1) > 0) {
        }
    }
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace bench_startup
