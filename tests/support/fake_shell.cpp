/*
 * Keeps a set of windows in memory and runs queued work only when the owning thread pumps it, so a
 * test decides when main-loop work happens. Window operations go through a common recording step
 * that logs the attempt and decides whether it fails, and only then change the window's state.
 * Spawned tasks run on real threads and reach the main thread by posting to the queue. One mutex
 * guards the queue, the thread list with its running count, and the recorded events and messages;
 * the window map and operation log are touched without it, so they belong to the main thread.
 */
#include "support/fake_shell.hpp"

namespace kestrune::testing {

// The constructing thread becomes the main thread for on_main_thread().
FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {}

FakeShell::~FakeShell() {
    // Must happen while the members still exist: tasks use the mutex and the condition variable,
    // and destroying a joinable std::thread terminates the process.
    join_tasks();
}

void FakeShell::post(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    posted_.notify_all();
}

void FakeShell::spawn(std::move_only_function<void()> task) {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so join_tasks() cannot read zero between the spawn and the
    // task's first step.
    ++running_tasks_;
    tasks_.emplace_back([this, task = std::move(task)]() mutable {
        task();
        {
            // Taken only after the task has returned, so the task itself may post, emit or send,
            // which lock the same non-recursive mutex.
            std::lock_guard done(mutex_);
            --running_tasks_;
        }
        posted_.notify_all();
    });
}

bool FakeShell::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

void FakeShell::emit(std::string_view label, std::string_view event, shell::Json payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), std::move(payload)});
}

void FakeShell::send(const shell::Channel& channel, shell::Json message) {
    std::lock_guard lock(mutex_);
    channel_messages_.push_back({channel, std::move(message)});
}

std::vector<FakeShell::Event> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<FakeShell::ChannelMessage> FakeShell::channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
}

FakeShell::Window* FakeShell::find(std::string_view label) {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto window = windows.find(label);
    return window == windows.end() ? nullptr : &window->second;
}

const FakeShell::Window* FakeShell::find(std::string_view label) const {
    auto window = windows.find(label);
    return window == windows.end() ? nullptr : &window->second;
}

std::expected<void, std::string> FakeShell::record(std::string_view operation,
                                                   std::string_view label) {
    // Logged before the checks, so refused attempts appear in `operations` too. A missing window
    // is reported ahead of a requested failure.
    operations.push_back(std::string(operation) + " " + std::string(label));
    if (!find(label)) return std::unexpected(std::string(shell::kWindowNotFound));
    if (made_to_fail(operation, label)) return std::unexpected(std::string(kOperationFailed));
    return {};
}

bool FakeShell::made_to_fail(std::string_view operation, std::string_view label) const {
    // The key has the same form as a log entry: operation "show" on label "launcher" looks up
    // "show launcher".
    return operation_failures.contains(std::string(operation) + " " + std::string(label));
}

std::expected<void, std::string> FakeShell::create_window(shell::WindowAttributes attributes) {
    operations.push_back("create " + attributes.label);
    // Checked before the duplicate test, so a label listed here gives the creation error even when
    // such a window exists.
    for (const auto& label : creation_failures) {
        if (label == attributes.label) return std::unexpected("the window could not be created");
    }
    if (find(attributes.label)) {
        return std::unexpected("a window labelled `" + attributes.label + "` already exists");
    }
    Window window;
    window.fullscreen = attributes.fullscreen;
    window.visible = attributes.visible;
    // Copied out first, because the next line moves the attributes, label included, into the
    // window.
    std::string label = attributes.label;
    window.attributes = std::move(attributes);
    windows.emplace(std::move(label), std::move(window));
    return {};
}

bool FakeShell::has_window(std::string_view label) const {
    return find(label) != nullptr;
}

std::vector<std::string> FakeShell::window_labels() const {
    std::vector<std::string> labels;
    // Labels come out in the map's sorted order, not in order of creation.
    for (const auto& [label, window] : windows)
        labels.push_back(label);
    return labels;
}

std::expected<void, std::string> FakeShell::minimize(std::string_view label) {
    auto recorded = record("minimize", label);
    if (recorded) find(label)->minimized = true;
    return recorded;
}

std::expected<void, std::string> FakeShell::unminimize(std::string_view label) {
    auto recorded = record("unminimize", label);
    if (recorded) find(label)->minimized = false;
    return recorded;
}

std::expected<void, std::string> FakeShell::show(std::string_view label) {
    auto recorded = record("show", label);
    if (recorded) find(label)->visible = true;
    return recorded;
}

std::expected<void, std::string> FakeShell::focus(std::string_view label) {
    return record("focus", label);
}

std::expected<void, std::string> FakeShell::destroy(std::string_view label) {
    auto recorded = record("destroy", label);
    if (!recorded) return recorded;
    // Until the posted task is pumped, the window is still found by label and only this flag tells
    // that it is going.
    find(label)->closing = true;
    // Like the real shell, the window goes away later, on the main loop.
    post([this, owned = std::string(label)] {
        // Looked up again by an owned copy of the label, since the caller's view may be gone by
        // now. Two destroy calls before a pump queue two tasks; the second finds nothing and
        // returns.
        auto window = windows.find(owned);
        if (window == windows.end()) return;
        // Moved out because erasing the window would destroy them. They run after the erase, so a
        // listener that asks has_window() gets false.
        auto listeners = std::move(window->second.destroyed_listeners);
        windows.erase(window);
        for (auto& listener : listeners)
            listener();
    });
    return {};
}

bool FakeShell::is_closing(std::string_view label) const {
    const Window* window = find(label);
    return window && window->closing;
}

std::expected<bool, std::string> FakeShell::is_fullscreen(std::string_view label) const {
    const Window* window = find(label);
    if (!window) return std::unexpected(std::string(shell::kWindowNotFound));
    // Being a const query, this adds nothing to `operations`, yet it can be made to fail with an
    // "is_fullscreen <label>" entry.
    if (made_to_fail("is_fullscreen", label)) return std::unexpected(std::string(kOperationFailed));
    return window->fullscreen;
}

std::expected<void, std::string> FakeShell::set_fullscreen(std::string_view label, bool on) {
    // Each direction has its own name, so a test can make leaving fullscreen fail while entering
    // it works.
    auto recorded = record(on ? "fullscreen" : "unfullscreen", label);
    if (recorded) find(label)->fullscreen = on;
    return recorded;
}

std::expected<void, std::string> FakeShell::set_title(std::string_view label,
                                                      std::string_view title) {
    auto recorded = record("title", label);
    if (recorded) find(label)->attributes.title = title;
    return recorded;
}

std::expected<void, std::string> FakeShell::on_window_destroyed(
    std::string_view label, std::move_only_function<void()> listener) {
    Window* window = find(label);
    if (!window) return std::unexpected(std::string(shell::kWindowNotFound));
    window->destroyed_listeners.push_back(std::move(listener));
    return {};
}

void FakeShell::pump() {
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            // Taken out under the lock but run after its release, so a task can post more work
            // without deadlocking. The loop goes on until the queue is empty, so that work runs in
            // this same call.
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

bool FakeShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        pump();
        // Tested after pumping and before the deadline, so even a zero deadline gives one full
        // round. No lock is held here, as `done` may take the mutex itself.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        // Short waits: `done` may be made true by a worker without posting anything.
        std::unique_lock lock(mutex_);
        posted_.wait_for(lock, std::chrono::milliseconds(1), [this] { return !queue_.empty(); });
    }
}

void FakeShell::join_tasks() {
    // A task may be waiting for the main thread, so keep serving posted work until all end.
    pump_until(
        [this] {
            std::lock_guard lock(mutex_);
            return running_tasks_ == 0;
        },
        std::chrono::seconds(30));
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock, because a task still finishing needs the mutex
        // to lower the running count.
        finished.swap(tasks_);
    }
    for (auto& task : finished)
        task.join();
    // Runs what the tasks posted between the last pump and their end.
    pump();
}

}  // namespace kestrune::testing
