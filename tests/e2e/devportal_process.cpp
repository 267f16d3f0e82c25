#include "e2e/devportal_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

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
    if (posix_spawn(&pid_, KESTRUNE_DEVPORTAL, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(ready_file)) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
}

DevPortal::~DevPortal() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(folder_);
}

std::string DevPortal::log() const {
    std::ifstream file(folder_ / "devportal.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool DevPortal::wait_for_log(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace kestrune::testing
