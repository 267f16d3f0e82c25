// The launcher program itself (the dev build's `kestrune`) as a child process of the tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

class LauncherProcess {
  public:
    // Starts the program with this process's environment, the variables in `environment` set
    // to the values given; its standard error goes to `error_file` when one is named.
    explicit LauncherProcess(const std::map<std::string, std::string>& environment = {},
                             const std::string& error_file = {});
    // Kills the program if it is still running.
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The engine's web processes that the program runs now: its descendants of that name.
    std::vector<pid_t> web_processes() const;

    // Asks the window manager to close `window` until the program ends, within the deadline.
    // Its wait status; none when it did not end in time (it is killed then).
    std::optional<int> close_and_wait(const std::string& window);
    // Waits for the program to end by itself, within the deadline: its wait status, or none.
    std::optional<int> wait();

  private:
    pid_t pid_ = 0;
};

}  // namespace kestrune::testing
