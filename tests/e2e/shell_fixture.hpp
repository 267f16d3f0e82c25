// What the end-to-end tests of the real shell share: its main loop driven from a worker, script
// run in its pages, waiting for a condition with a deadline, the X server and window manager
// seen through their command-line tools, an opener that records instead of starting a browser,
// and a recording browser that the desktop starts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/opener/abrir_afuera.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrune::testing {

inline constexpr std::chrono::milliseconds kE2eDeadline = std::chrono::seconds(20);

// Polls `condition` until it holds (true) or `deadline` has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kE2eDeadline);

// What a shell command line writes to its standard output.
std::string command_output(const std::string& command);

// The visible X window of process `pid` titled exactly `title`, or "" once the deadline has
// passed.
std::string x_window(const std::string& title, pid_t pid = getpid());

// Runs the shell's main loop while `body` runs on a worker; afterwards every window is destroyed
// and the loop ends, with status 0.
void run_loop(shell::GtkShell& shell, const std::function<void()>& body);

// Runs `body` as an async function in the window's page: its result as JSON, or
// "error: " and the exception's message, or "timeout".
std::string run_js(shell::GtkShell& shell, const std::string& label, const std::string& body);

enum class AddressMatch { Exact, Prefix };

// Waits until the window shows a fully loaded page at `address` (or, with Prefix, at an address
// that starts with it).
bool wait_for_page(shell::GtkShell& shell, const std::string& label, const std::string& address,
                   AddressMatch match);

// A suite whose tests run on one real shell, made by the suite's SetUpTestSuite and kept for the
// rest of the process. `Suite` is the deriving fixture: each suite gets a shell of its own.
template <class Suite>
class ShellSuite : public ::testing::Test {
  protected:
    static void run(const std::function<void()>& body) { run_loop(*shell_, body); }
    static std::string js(const std::string& label, const std::string& body) {
        return run_js(*shell_, label, body);
    }
    static bool wait_for_page(const std::string& label, const std::string& address,
                              AddressMatch match = AddressMatch::Prefix) {
        return testing::wait_for_page(*shell_, label, address, match);
    }
    // Creates a window, on the main thread.
    static std::expected<void, std::string> open_window(shell::WindowAttributes attributes) {
        return shell::on_main(
            *shell_, [&](shell::Shell& s) { return s.create_window(std::move(attributes)); });
    }

    static inline shell::GtkShell* shell_ = nullptr;
};

// The system browser as the desktop knows it: a desktop entry registered in this session's XDG
// folders (tests/e2e/run-with-display gives each run its own) as the handler of http and https,
// whose program appends every address it is given to a file. The real opener reaches it through
// GIO as it would reach a browser.
class RecordingDesktopBrowser {
  public:
    // Installs it once per process; false (with the reason on stderr) outside a session of
    // run-with-display's kind. Must run before anything in the process asks GIO for a handler.
    static bool install();
    // Every address the browser was started with, in order.
    static std::vector<std::string> opened();
    static bool was_opened(std::string_view address);
};

// Stands in for the system browser: keeps every address it is asked to open.
class OpenedAddresses {
  public:
    app::AddressOpener opener();
    std::vector<std::string> all() const;
    bool contains(std::string_view address) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> addresses_;
};

}  // namespace kestrune::testing
