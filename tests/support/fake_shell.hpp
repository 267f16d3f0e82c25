// An in-memory window shell for unit tests of commands: it keeps windows by label, records
// every operation, event and channel message, and runs posted work when the test pumps it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace kestrune::testing {

class FakeShell : public shell::Shell {
  public:
    struct Window {
        shell::WindowAttributes attributes;
        bool minimized = false;
        bool fullscreen = false;
        bool visible = false;
        bool closing = false;  // asked to be destroyed, not gone yet
        std::vector<std::move_only_function<void()>> destroyed_listeners;
    };
    struct Event {
        std::string label;
        std::string event;
        shell::Json payload;
    };
    struct ChannelMessage {
        shell::Channel channel;
        shell::Json message;
    };

    FakeShell();
    ~FakeShell() override;

    void post(std::move_only_function<void()> task) override;
    void spawn(std::move_only_function<void()> task) override;
    bool on_main_thread() const override;
    void emit(std::string_view label, std::string_view event, shell::Json payload) override;
    void send(const shell::Channel& channel, shell::Json message) override;

    std::expected<void, std::string> create_window(shell::WindowAttributes attributes) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> minimize(std::string_view label) override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::expected<void, std::string> destroy(std::string_view label) override;
    bool is_closing(std::string_view label) const override;
    std::expected<bool, std::string> is_fullscreen(std::string_view label) const override;
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override;
    std::expected<void, std::string> set_title(std::string_view label,
                                               std::string_view title) override;
    std::expected<void, std::string> on_window_destroyed(
        std::string_view label, std::move_only_function<void()> listener) override;

    // Runs posted work on the calling (main) thread until `done` holds or the deadline passes.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Runs all posted work queued so far.
    void pump();
    // Waits for every spawned task to end, running posted work meanwhile.
    void join_tasks();

    // Recorded state; read on the main thread.
    std::map<std::string, Window, std::less<>> windows;
    std::vector<std::string> operations;         // "minimize launcher", "destroy precarga", ...
    std::vector<std::string> creation_failures;  // labels whose creation is made to fail
    // Operations made to fail on an existing window, written as in `operations`
    // ("unminimize launcher", "is_fullscreen juego-1", ...); they fail with kOperationFailed.
    std::set<std::string, std::less<>> operation_failures;
    static constexpr std::string_view kOperationFailed = "the operation failed";
    std::vector<Event> events() const;
    std::vector<ChannelMessage> channel_messages() const;

  private:
    Window* find(std::string_view label);
    const Window* find(std::string_view label) const;
    std::expected<void, std::string> record(std::string_view operation, std::string_view label);
    bool made_to_fail(std::string_view operation, std::string_view label) const;

    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> tasks_;
    int running_tasks_ = 0;
    std::vector<Event> events_;
    std::vector<ChannelMessage> channel_messages_;
};

}  // namespace kestrune::testing
