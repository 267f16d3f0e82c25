// The window shell as the launcher sees it: windows by label, each holding one web view; the
// event loop with its one way onto the main thread; page calls arriving through the bridge;
// events and channel messages going back to pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrune::shell {

using Json = nlohmann::ordered_json;

// Whether a navigation of a window's main frame may go ahead.
enum class Navigation { Allow, Cancel };

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct WindowAttributes {
    std::string label;
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> minimum_size;
    bool resizable = true;
    bool maximizable = true;
    bool centered = false;
    bool visible = true;
    bool focused = true;
    bool on_taskbar = true;
    bool maximized = false;
    bool fullscreen = false;
    // What the engine may offer besides the page: its context menu, opening a file dropped on
    // the window (a navigation), and the page's own dialogs and permission prompts (off where
    // nobody could see them: they are dismissed and denied).
    bool context_menu = true;
    bool file_drop = true;
    bool page_prompts = true;
    // Zooming the page by keyboard (Ctrl+plus, Ctrl+minus, Ctrl+0) or Ctrl+wheel.
    bool page_zoom = true;
    // Drawing with the graphics processor: compositing layers, WebGL. Off, the engine paints the
    // page itself, which suits a plain page that stays open for hours: it holds far less memory,
    // and a small change repaints a small area instead of composing a whole frame. Honoured
    // where the engine offers it per web view (WebKitGTK). WebView2 decides for all its windows:
    // there such a window's page is kept in as little memory as the engine can while minimised.
    bool graphics_acceleration = true;
    std::string address;
    // Runs at document start in the top frame of every page the window shows, after the bridge.
    std::string initialization_script;
    // Asked for every document the main frame is about to show, the first one included, before
    // its request is sent (and again for every redirect); Cancel keeps the current page and
    // nothing is sent. Sub-frames are not asked. Absent means every navigation goes ahead. The
    // same address may be asked about more than once (WebKitGTK asks again at the response), so
    // the answer must depend on the address alone.
    std::function<Navigation(const std::string& address)> on_navigation;
    // Told every time the page's title changes.
    std::function<void(const std::string& title)> on_title_changed;
};

// A channel created by a page and passed to a command; messages go back to that page only.
struct Channel {
    std::uint64_t window_id = 0;
    std::uint64_t id = 0;
    friend bool operator==(const Channel&, const Channel&) = default;
};

// Arguments as the page sent them: a JSON value, or raw bytes.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// The answer to one page call: the result, or the error value the promise rejects with.
using Answer = std::expected<Json, Json>;

// One page call that passed the permission check. Answer it exactly once, from any thread.
struct Call {
    std::string command;
    Payload payload;
    std::string window_label;
    std::uint64_t window_id = 0;
    std::string origin;
    std::move_only_function<void(Answer)> answer;
};

class Shell {
  public:
    virtual ~Shell() = default;

    // --- Any thread.
    // Runs `task` on the main thread, after everything posted before it.
    virtual void post(std::move_only_function<void()> task) = 0;
    // Runs `task` on a worker thread of its own, so that a slow task never delays another.
    virtual void spawn(std::move_only_function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    // Delivers an event to the listeners of the page in the window `label`, in order of sending.
    virtual void emit(std::string_view label, std::string_view event, Json payload) = 0;
    // Delivers a message to a page's channel, in order of sending; ignored when the page is gone.
    virtual void send(const Channel& channel, Json message) = 0;

    // --- Main thread only. Operations on a missing window fail with "window not found".
    virtual std::expected<void, std::string> create_window(WindowAttributes attributes) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label) = 0;
    // Returns at once; the window and its label are gone once the main loop has carried it out.
    virtual std::expected<void, std::string> destroy(std::string_view label) = 0;
    // Whether the window `label` has been asked to be destroyed and is not gone yet: its page
    // may still call in the meantime.
    virtual bool is_closing(std::string_view label) const = 0;
    virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) const = 0;
    virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) = 0;
    virtual std::expected<void, std::string> set_title(std::string_view label,
                                                       std::string_view title) = 0;
    // Called on the main thread once the window `label` has been destroyed.
    virtual std::expected<void, std::string> on_window_destroyed(
        std::string_view label, std::move_only_function<void()> listener) = 0;
};

inline constexpr std::string_view kWindowNotFound = "window not found";

// A page whose engine process crashed is shown again from its address, unless it crashed this
// shortly after the last time: a page that crashes its process as it loads is left blank.
inline constexpr std::chrono::seconds kCrashReloadInterval{10};

// Runs `operation(shell)` on the main thread and returns its result. From a worker this posts
// and waits; on the main thread it runs at once (the main thread never waits for a worker).
template <typename Operation>
auto on_main(Shell& shell, Operation operation) -> std::invoke_result_t<Operation&, Shell&> {
    using Result = std::invoke_result_t<Operation&, Shell&>;
    if (shell.on_main_thread()) return operation(shell);
    std::promise<Result> promise;
    auto future = promise.get_future();
    shell.post([&shell, &promise, &operation] {
        if constexpr (std::is_void_v<Result>) {
            operation(shell);
            promise.set_value();
        } else {
            promise.set_value(operation(shell));
        }
    });
    return future.get();
}

}  // namespace kestrune::shell
