#include "e2e/shell_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

namespace kestrune::testing {

using namespace std::chrono_literals;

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
        while (fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
    }
    return output;
}

std::string x_window(const std::string& title, pid_t pid) {
    std::string id;
    eventually([&] {
        id = command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                            " --name '^" + title + "$' 2>/dev/null");
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    });
    return id;
}

void run_loop(shell::GtkShell& shell, const std::function<void()>& body) {
    std::thread worker;
    int status = shell.run([&](shell::GtkShell&) {
        worker = std::thread([&] {
            body();
            shell::on_main(shell, [](shell::Shell& s) {
                for (const auto& label : s.window_labels())
                    (void)s.destroy(label);
                if (s.window_labels().empty()) static_cast<shell::GtkShell&>(s).quit(0);
            });
        });
        return 0;
    });
    worker.join();
    EXPECT_EQ(status, 0);
}

std::string run_js(shell::GtkShell& shell, const std::string& label, const std::string& body) {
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
    const std::string quoted = shell::Json(address).dump();
    const std::string check =
        "return document.readyState === 'complete' && " +
        (match == AddressMatch::Exact ? "location.href === " + quoted
                                      : "location.href.startsWith(" + quoted + ")") +
        ";";
    return eventually([&] { return run_js(shell, label, check) == "true"; });
}

app::AddressOpener OpenedAddresses::opener() {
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
