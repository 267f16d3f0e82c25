// The real Linux opener against a desktop made up for the test: a .desktop file whose program
// records the address it was given, registered as the default handler for https.
//
// Why a child process: GIO reads the XDG folders once per process (g_get_user_data_dir and
// friends are cached) and indexes the desktop files on first use, so changing the environment
// in this process is too late once any earlier test has touched GIO, and would leak into later
// tests. The test therefore starts this same binary again with an environment of its own; a hook
// that runs before main() sees the request, calls the opener in that fresh process, writes the
// result to a file and exits. This process's environment is never changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/opener.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildAddressVariable = "KESTRUNE_TEST_OPENER_ADDRESS";
constexpr const char* kChildResultVariable = "KESTRUNE_TEST_OPENER_RESULT";

// The child's side: open the address and write "+" or "-<error text>" to the result file.
[[maybe_unused]] const bool opener_child_hook = [] {
    const char* address = std::getenv(kChildAddressVariable);
    const char* result_path = std::getenv(kChildResultVariable);
    if (address == nullptr || result_path == nullptr) return false;
    {
        const auto opened = open_address_with_desktop(address);
        std::ofstream result(result_path, std::ios::binary);
        result << (opened ? std::string("+") : "-" + opened.error());
    }
    // _Exit: GIO may have worker threads; nothing of the test binary should run in this process.
    std::_Exit(0);
}();

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Polls `done` until it holds or `deadline` passes.
bool wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Quotes a path for a desktop file's Exec key: the key's own quoting, then its string escaping.
std::string exec_quoted(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$') quoted += '\\';
        if (c == '\\') quoted += "\\\\\\";
        quoted += c;
    }
    return quoted + "\"";
}

class RealOpenerTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "kestrune-opener-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root_ = name;
        for (const char* folder : {"home", "data/applications", "config", "cache", "runtime",
                                   "system-data", "system-config"}) {
            fs::create_directories(root_ / folder);
        }
        fs::permissions(root_ / "runtime", fs::perms::owner_all);

        // The recorder writes beside itself, then renames, so a reader never sees half an address.
        const fs::path recorder = root_ / "recorder";
        write_file(recorder,
                   "#!/bin/sh\n"
                   "out=\"$(dirname \"$0\")/recorded\"\n"
                   "printf %s \"$1\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
        fs::permissions(recorder, fs::perms::owner_all);

        write_file(root_ / "data/applications/kestrune-test-browser.desktop",
                   "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Kestrune test browser\n"
                   "Exec=" +
                       exec_quoted(recorder.string()) +
                       " %u\n"
                       "MimeType=x-scheme-handler/https;\n");
        write_file(root_ / "config/mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/https=kestrune-test-browser.desktop\n");
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs the real opener on `address` in a child process whose desktop is the one made above.
    // Returns nothing (after reporting a failure) when the child does not report in time.
    std::optional<std::expected<void, std::string>> open_in_child(const std::string& address) {
        std::vector<std::string> environment = child_environment(address);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::array<char, 32> name{"kestrune-opener-child"};
        std::array<char*, 2> argv{name.data(), nullptr};

        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
        if (spawned != 0) {
            ADD_FAILURE() << "could not start the child: " << spawned;
            return std::nullopt;
        }
        int status = 0;
        const bool exited = wait_until(Clock::now() + std::chrono::seconds(10),
                                       [&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the opener did not return within 10 s";
            return std::nullopt;
        }
        const std::string result = read_file(root_ / "result");
        if (result.empty()) {
            ADD_FAILURE() << "the child wrote no result (exit status " << status << ")";
            return std::nullopt;
        }
        if (result == "+") return std::expected<void, std::string>{};
        return std::unexpected(result.substr(1));
    }

    // This process's environment without anything that would reach the real desktop (its XDG
    // folders, session bus, display, portals, gvfs), plus the made-up folders.
    std::vector<std::string> child_environment(const std::string& address) const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable(*entry);
            const std::string_view name = variable.substr(0, variable.find('='));
            const bool desktop = name.starts_with("XDG_") || name.starts_with("DBUS_") ||
                                 name.starts_with("GIO_") || name.starts_with("GTK_") ||
                                 name.starts_with("GDK_") || name.starts_with("KESTRUNE_TEST_") ||
                                 name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME";
            if (!desktop) environment.emplace_back(variable);
        }
        const auto set = [&](const std::string& name, const fs::path& value) {
            environment.push_back(name + "=" + value.string());
        };
        set("HOME", root_ / "home");
        set("XDG_DATA_HOME", root_ / "data");
        set("XDG_CONFIG_HOME", root_ / "config");
        set("XDG_CACHE_HOME", root_ / "cache");
        set("XDG_RUNTIME_DIR", root_ / "runtime");
        // Empty system folders hide the machine's own browsers and mimeapps.list.
        set("XDG_DATA_DIRS", root_ / "system-data");
        set("XDG_CONFIG_DIRS", root_ / "system-config");
        // GIO announces launches on the session bus; a bus that does not exist fails at once
        // instead of reaching (or autostarting) a real one.
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
        environment.push_back("GIO_USE_VFS=local");
        environment.push_back(std::string(kChildAddressVariable) + "=" + address);
        set(kChildResultVariable, root_ / "result");
        return environment;
    }

    fs::path root_;
};

TEST_F(RealOpenerTest, HandsTheAddressToTheDefaultHandler) {
    const std::string address = "https://kestrune.ar/registro?x=1";

    const auto opened = open_in_child(address);

    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->has_value()) << opened->error();
    // The opener returns once the handler is started, not once it has run: wait for its record.
    const fs::path recorded = root_ / "recorded";
    EXPECT_TRUE(wait_until(Clock::now() + std::chrono::seconds(10),
                           [&] { return read_file(recorded) == address; }))
        << "recorded: \"" << read_file(recorded) << "\"";
}

TEST_F(RealOpenerTest, SchemeWithoutHandlerGivesTheSystemsText) {
    // Only https is registered and the system folders are empty, so nothing handles http.
    const auto opened = open_in_child("http://kestrune.ar/");

    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->has_value());
    EXPECT_FALSE(opened->error().empty());
    EXPECT_FALSE(fs::exists(root_ / "recorded"));
}

}  // namespace
}  // namespace kestrune::platform
