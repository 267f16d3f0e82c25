/*
 * Spawns the launcher as a child process with an adjusted environment, finds the web processes
 * below it through /proc, and collects its wait status. The child's number is the one piece of
 * state: above zero while there is a child still to be reaped, 0 when the spawn failed or a wait
 * has finished. Both waiting methods poll without blocking up to the shared deadline. When they
 * time out they keep the number, so the destructor still kills and reaps the child.
 */
#include "e2e/launcher_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/shell_fixture.hpp"

extern char** environ;

namespace kestrune::testing {

using namespace std::chrono_literals;

LauncherProcess::LauncherProcess(const std::map<std::string, std::string>& environment,
                                 const std::string& error_file) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // Inherited entries whose name is overridden are dropped, so that the child never sees two
        // values: with TMPDIR given, an inherited "TMPDIR=/tmp" is left out.
        if (!environment.contains(variable.substr(0, variable.find('=')))) {
            variables.push_back(variable);
        }
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);
    // These pointers lead into the strings of `variables`, so they are taken only once that vector
    // has stopped growing.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KESTRUNE_EXECUTABLE), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!error_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (posix_spawn(&pid_, KESTRUNE_EXECUTABLE, &actions, nullptr, argv, envp.data()) != 0) {
        pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
}

LauncherProcess::~LauncherProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<pid_t> LauncherProcess::web_processes() const {
    // Each process's name and parent, from /proc/<pid>/stat: "pid (name) state parent ...".
    std::map<pid_t, pid_t> parents;
    // Collected first and judged after the scan, since a process may be listed before its
    // ancestors.
    std::vector<pid_t> named;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string number = entry.path().filename().string();
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // it has just ended
        const auto open = stat.find('(');
        // The last parenthesis, because a name may hold one itself: "42 (a) b) S 7" gives the name
        // "a) b", state S and parent 7.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t process = std::stoi(number);
        parents[process] = parent;
        // The kernel keeps 15 characters of a name.
        if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && state != 'Z')
            named.push_back(process);
    }
    std::vector<pid_t> descendants;
    for (pid_t process : named) {
        // A parent absent from the table reads as 0, which ends the climb just as reaching process
        // 1 does.
        for (pid_t up = parents[process]; up > 1; up = parents[up]) {
            if (up == pid_) {
                descendants.push_back(process);
                break;
            }
        }
    }
    return descendants;
}

std::optional<int> LauncherProcess::wait() {
    if (pid_ <= 0) return std::nullopt;
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + kE2eDeadline;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    // Once reaped, the number may pass to another process, which the destructor must not kill.
    pid_ = 0;
    return status;
}

std::optional<int> LauncherProcess::close_and_wait(const std::string& window) {
    if (pid_ <= 0) return std::nullopt;
    // The close request is repeated: one sent before the window manager has taken the window on
    // is lost.
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + kE2eDeadline;
    // Due at once, so the first pass already sends a request; later ones are spaced a second apart
    // while the exit is polled every 20 ms.
    auto next_close = std::chrono::steady_clock::now();
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        if (std::chrono::steady_clock::now() >= next_close) {
            command_output("wmctrl -i -c " + window);
            next_close += 1s;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = 0;
    return status;
}

}  // namespace kestrune::testing
