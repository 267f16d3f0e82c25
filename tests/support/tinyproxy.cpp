/*
 * Runs a tinyproxy child process with a configuration and log in its own temporary folder, and
 * counts CONNECT requests by searching that log. The constructor picks a port, writes the
 * configuration, spawns the process and polls until the port answers. The destructor stops the
 * child before removing the folder it writes to.
 */
#include "support/tinyproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A port that was free a moment ago; tinyproxy cannot be handed a bound socket.
int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    int port = 0;
    // Binding to port 0 makes the system choose; if either call fails, 0 is returned and the
    // constructor gives up.
    if (::bind(probe, generic, length) == 0 && ::getsockname(probe, generic, &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

bool accepts_connections(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

}  // namespace

// Every early return leaves `ready_` false, and the destructor cleans up whatever had been made by
// then.
Tinyproxy::Tinyproxy(int connect_port) {
    char pattern[] = "/tmp/kestrune-proxy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    port_ = free_port();
    if (port_ == 0) return;
    const auto config = folder_ / "tinyproxy.conf";
    // The unnamed stream is closed at the end of this statement, so the whole configuration is on
    // disk before the process starts.
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                          << "ConnectPort " << connect_port << "\nMaxClients 20\n"
                          << "LogFile \"" << (folder_ / "log").string() << "\"\n"
                          << "LogLevel Connect\n";

    // Its own output goes nowhere: everything of interest is in the log file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The argument array needs writable characters, so these strings own them and must live until
    // the spawn call returns.
    std::string program = "tinyproxy", foreground = "-d", option = "-c", path = config.string();
    char* arguments[] = {program.data(), foreground.data(), option.data(), path.data(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // Keeps the destructor from signalling a process that was never started.
        pid_ = -1;
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // If the time runs out, `pid_` stays set, so the destructor still ends the process.
    while (Clock::now() < deadline) {
        if (accepts_connections(port_)) {
            ready_ = true;
            return;
        }
        int status = 0;
        // This call also reaps the child; its number may then be reused, so `pid_` is reset to
        // keep the destructor from signalling another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up, e.g. port taken
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Tinyproxy::~Tinyproxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        int status = 0;
        // Zero means the child is still running. After 3 seconds it is killed, and the blocking
        // wait then reaps it so no zombie remains.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Empty when the folder could not be made.
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string Tinyproxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int Tinyproxy::connects_to(const std::string& authority) const {
    std::ifstream file(folder_ / "log");
    const std::string log{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string needle = "CONNECT " + authority + " ";
    int count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace kestrune::testing
