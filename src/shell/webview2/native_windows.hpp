// The Win32 side of the WebView2 shell: top-level windows by label, made from the portable
// window attributes, on the thread that created the object, with its message loop and the one
// way onto that thread. The web views live inside these windows; this part knows nothing of
// them.
#pragma once

#include <windows.h>

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace kestrune::shell::webview2 {

class NativeWindows {
  public:
    // Registers the window classes and makes the hidden window that carries posted tasks.
    // Error: what failed, with the system's text.
    static std::expected<std::unique_ptr<NativeWindows>, std::string> create();
    ~NativeWindows();
    NativeWindows(const NativeWindows&) = delete;
    NativeWindows& operator=(const NativeWindows&) = delete;

    // --- Any thread.
    // Runs `task` on the loop's thread after everything posted before it.
    void post(std::move_only_function<void()> task);
    bool on_main_thread() const;

    // --- The loop's thread.
    // Runs the message loop until quit() or until the last labelled window is gone (status 0).
    // Once ended, the loop does not run again.
    int run();
    void quit(int status);

    // A new window with the attributes' label, title, sizes, style, placement, visibility and
    // focus; `address`, the scripts and the handlers are the web view's business. Error:
    // "a window labelled <label> already exists", or the system's text.
    std::expected<HWND, std::string> create_window(const WindowAttributes& attributes);
    HWND find(std::string_view label) const;
    std::vector<std::string> labels() const;

    // The scale the window's page must be drawn at when the window, which cannot grow, is too
    // small for the page at the user's text size: its DPI's alone. Nothing when the engine's own
    // scale (DPI and text size) fits, or for a window that may be resized.
    std::optional<double> fixed_page_scale(std::string_view label) const;

    std::expected<void, std::string> minimize(std::string_view label);
    std::expected<void, std::string> unminimize(std::string_view label);
    std::expected<void, std::string> show(std::string_view label);
    std::expected<void, std::string> focus(std::string_view label);
    // Returns at once; the window that has the label now goes on the loop's next turn.
    std::expected<void, std::string> destroy(std::string_view label);
    bool is_closing(std::string_view label) const;
    std::expected<bool, std::string> is_fullscreen(std::string_view label) const;
    // Fullscreen covers the whole monitor the window is on; leaving it puts back the window's
    // frame and place.
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on);
    std::expected<void, std::string> set_title(std::string_view label, std::string_view title);
    std::expected<void, std::string> on_destroyed(std::string_view label,
                                                  std::move_only_function<void()> listener);
    // What the web view inside a window needs to hear, on the loop's thread.
    struct Events {
        // The client area changed size (the web view fills it); not told while minimised.
        std::function<void(const RECT& client)> resized;
        // Minimised (true), and back from it (false).
        std::function<void(bool minimized)> minimized;
        std::function<void()> moved;
        // The window got the keyboard focus (Alt+Tab, a click on its frame, focus()).
        std::function<void()> focused;
        // A window with a fixed page scale moved to a monitor of another DPI: the new scale.
        std::function<void(double scale)> page_scale;
    };
    std::expected<void, std::string> on_events(std::string_view label, Events events);

    struct Window;

  private:
    NativeWindows() = default;
    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK task_procedure(HWND, UINT, WPARAM, LPARAM);
    Window* window(std::string_view label) const;
    void run_posted_tasks();
    void forget(Window& window);

    DWORD thread_ = GetCurrentThreadId();
    HWND task_window_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::mutex tasks_mutex_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::optional<int> quit_status_;
};

}  // namespace kestrune::shell::webview2
