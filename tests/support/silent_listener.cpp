/*
 * Opens a listening socket on loopback, then runs one thread that accepts connections and holds
 * them without reading or writing. The port is known before the thread starts, and destruction
 * sets a flag, joins the thread and then closes the listener.
 */
#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kestrune::testing {

SilentListener::SilentListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    // Binding to port 0 lets the system pick a free port, which getsockname writes back into
    // `address`.
    if (socket_ < 0 || ::bind(socket_, generic, length) != 0 || ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, generic, &length) != 0) {
        std::perror("silent listener");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
    // Polls with a short period so that the destructor can stop it without a wake-up channel.
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            pollfd waiting{socket_, POLLIN, 0};
            // A timeout or an error returns to the flag check.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            connections_.push_back(connection);
            ++accepted_;
        }
        for (const int connection : connections_)
            ::close(connection);
    });
}

SilentListener::~SilentListener() {
    stopping_.store(true);
    // Joined before the close, so the thread never polls a closed descriptor.
    thread_.join();
    ::close(socket_);
}

}  // namespace kestrune::testing
