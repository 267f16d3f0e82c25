/*
 * Drives a real GTK shell from test code running on a worker thread, and observes the result from
 * outside. run_loop occupies the calling thread with the main loop while the test body runs beside
 * it; the body reaches the shell through posted tasks and blocks on a future or polls with
 * eventually until the effect shows. Two recorders capture addresses sent to a browser: one is a
 * script the desktop launches, which leaves its record in a file, the other an in-process callback
 * with a locked list.
 */
#include "e2e/shell_fixture.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace kestrune::testing {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it runs at least once even with a zero deadline,
// and once more after the last sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        // A line longer than 511 characters arrives in several pieces, which joining restores.
        // Newlines stay in the result, and a command that could not be started gives an empty
        // string.
        while (fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
    }
    return output;
}

std::string x_window(const std::string& title, pid_t pid) {
    std::string id;
    eventually([&] {
        // With --all a window must meet every criterion, where xdotool would otherwise accept any
        // one of them. The name is a regular expression, so ^ and $ keep longer titles from
        // matching.
        id = command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                            " --name '^" + title + "$' 2>/dev/null");
        // Keeps the first id when several windows match; without a newline, find gives npos and
        // the whole text stays.
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    });
    return id;
}

namespace {

// Destroys every window, until there is none; then ends the loop. Repeated, because a task that
// was still running when the test's body ended may open a window after the first sweep.
gboolean sweep_windows(gpointer data) {
    auto& shell = *static_cast<shell::GtkShell*>(data);
    const auto labels = shell.window_labels();
    if (labels.empty()) shell.quit(0);
    for (const auto& label : labels)
        (void)shell.destroy(label);
    return G_SOURCE_CONTINUE;  // removed by run_loop once the loop has ended
}

}  // namespace

void run_loop(shell::GtkShell& shell, const std::function<void()>& body) {
    std::thread worker;
    guint sweeper = 0;
    int status = shell.run([&](shell::GtkShell&) {
        worker = std::thread([&] {
            body();
            // Posted only once the body has returned, so no sweep takes a window the body is still
            // using. The direct call sweeps at once; the timer repeats it every 50 ms until no
            // label is left and the loop quits.
            shell.post([&] {
                sweep_windows(&shell);
                sweeper = g_timeout_add(50, sweep_windows, &shell);
            });
        });
        return 0;
    });
    // Before the next test's loop, which the sweeper would otherwise empty.
    if (sweeper != 0) g_source_remove(sweeper);
    // The worker uses this function's locals by reference, so it has to end before they go.
    worker.join();
    EXPECT_EQ(status, 0);
}

std::string run_js(shell::GtkShell& shell, const std::string& label, const std::string& body) {
    // Shared with the callback, which may still fire after a timeout has made this function
    // return. Call it from a worker: waiting on the main thread would block the loop that has to
    // run the script.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell.post([&shell, promise, label, body] {
        shell.run_javascript(label, body, [promise](std::expected<std::string, std::string> r) {
            promise->set_value(r ? *r : "error: " + r.error());
        });
    });
    if (future.wait_for(kE2eDeadline) != std::future_status::ready) return "timeout";
    return future.get();
}

bool wait_for_page(shell::GtkShell& shell, const std::string& label, const std::string& address,
                   AddressMatch match) {
    // Dumping the address as JSON yields a quoted and escaped string that can stand in the script
    // as a literal.
    const std::string quoted = shell::Json(address).dump();
    const std::string check =
        "return document.readyState === 'complete' && " +
        (match == AddressMatch::Exact ? "location.href === " + quoted
                                      : "location.href.startsWith(" + quoted + ")") +
        ";";
    // The script's boolean comes back as the JSON text true. An error or a timeout counts as not
    // there yet and is tried again.
    return eventually([&] { return run_js(shell, label, check) == "true"; });
}

namespace {

namespace fs = std::filesystem;

// The browser's record, beside the session's per-user folders; empty outside such a session.
fs::path browser_record() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    return data_home ? fs::path(data_home) / "kestrune-test-browser.log" : fs::path();
}

void write_file(const fs::path& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the next step uses it. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

bool RecordingDesktopBrowser::install() {
    // The static runs the lambda on the first call only, and a false result is kept as well:
    // setting the variables later does not bring another attempt.
    static const bool installed = [] {
        const char* data_home = std::getenv("XDG_DATA_HOME");
        const char* config_home = std::getenv("XDG_CONFIG_HOME");
        if (!data_home || !config_home) {
            std::fprintf(stderr, "recording browser: run under tests/e2e/run-with-display\n");
            return false;
        }
        const fs::path applications = fs::path(data_home) / "applications";
        fs::create_directories(applications);
        fs::create_directories(config_home);
        // One line per address; a line is appended whole, so a reader never sees half of one.
        const fs::path program = fs::path(data_home) / "kestrune-test-browser";
        // The address is passed as an argument to printf's %s, not as its format, so percent
        // escapes in it are recorded unchanged.
        write_file(program,
                   "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_record().string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        write_file(applications / "kestrune-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Kestrune test browser\nExec=" +
                       program.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        // The entries name the desktop file by its file name, so they must change together with
        // the one written above.
        write_file(fs::path(config_home) / "mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/http=kestrune-test-browser.desktop\n"
                   "x-scheme-handler/https=kestrune-test-browser.desktop\n");
        return true;
    }();
    return installed;
}

std::vector<std::string> RecordingDesktopBrowser::opened() {
    std::ifstream record(browser_record(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(record),
                           std::istreambuf_iterator<char>()};
    std::vector<std::string> addresses;
    // Drops a last line that has no newline yet: for "a\nb" rfind gives 1, so two characters are
    // kept and only "a" is returned. With no newline, or no file, npos + 1 wraps to 0 and the list
    // is empty.
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);)
        addresses.push_back(line);
    return addresses;
}

bool RecordingDesktopBrowser::was_opened(std::string_view address) {
    const auto addresses = opened();
    return std::ranges::find(addresses, address) != addresses.end();
}

app::AddressOpener OpenedAddresses::opener() {
    // The callback holds a pointer to this object, which must therefore outlive it. It always
    // reports success.
    return [this](const std::string& address) {
        std::lock_guard lock(mutex_);
        addresses_.push_back(address);
        return std::expected<void, std::string>();
    };
}

std::vector<std::string> OpenedAddresses::all() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

bool OpenedAddresses::contains(std::string_view address) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(addresses_, address) != addresses_.end();
}

}  // namespace kestrune::testing
