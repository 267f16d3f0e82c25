/*
 * Runs the devportal as a child process for the tests: the constructor spawns it and blocks until
 * a ready file appears, the child ends or the deadline passes. Child and tests share one temporary
 * folder, which holds the ready file and the child's standard output, the text that the log
 * functions search. A positive pid_ means a child that the destructor must still stop and reap.
 */
#include "e2e/devportal_process.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/config/config.hpp"

extern char** environ;

namespace kestrune::testing {

namespace {
using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;
}  // namespace

DevPortal& DevPortal::get() {
    static DevPortal portal;
    return portal;
}

DevPortal::DevPortal() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/kestrune-devportal-XXXXXX";
    folder_ = mkdtemp(pattern);
    const std::string ready_file = folder_ / "ready";
    const std::string log_file = folder_ / "devportal.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(KESTRUNE_DEVPORTAL), const_cast<char*>("--ready-file"),
                    const_cast<char*>(ready_file.c_str()), nullptr};
    // A zero pid_ skips the wait below and the kill in the destructor, where kill(0, ...) would
    // signal the test program's own process group.
    if (posix_spawn(&pid_, KESTRUNE_DEVPORTAL, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(ready_file)) {
            ready_ = true;
            break;
        }
        // It ends at once when it cannot listen (another devportal holds the ports).
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // waitpid has just reaped the child, so its number may be reused and must not be
            // signalled later.
            pid_ = 0;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
}

DevPortal::~DevPortal() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits for the child to end before its folder is removed.
        waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(folder_);
}

std::string DevPortal::log() const {
    std::ifstream file(folder_ / "devportal.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool DevPortal::wait_for_log(const std::string& text) const {
    // The whole log is searched each time, so text logged before the call counts too.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool DevPortal::hold_chunks(bool on) const {
    httplib::Client client{std::string(config::kGameSiteOrigin)};
    client.set_ca_cert_path(KESTRUNE_DEV_CA_PEM);
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    auto answer = client.Post(on ? "/control/retener-trozos" : "/control/soltar-trozos");
    // A request that got no response gives an empty result, which also counts as false.
    return answer && answer->status == 204;
}

}  // namespace kestrune::testing
