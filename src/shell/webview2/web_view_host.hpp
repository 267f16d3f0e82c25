// One window's web view: its controller is made asynchronously inside the window, fills the
// window's client area, and runs the operations asked of it before it existed once it does, in
// order.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebView2.h"

namespace kestrune::shell::webview2 {

class WebViewHost {
  public:
    using Ready = std::function<void(const std::optional<std::string>& error)>;

    // Starts making the web view inside `window`. `ready` is told once, on the loop's thread,
    // with nothing when the web view exists or with the failure's text; a host destroyed first
    // tells it the shell's "window not found".
    WebViewHost(ICoreWebView2Environment* environment, HWND window, Ready ready);
    // Closes the web view.
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // The web view takes the window's whole client area.
    void fit(const RECT& client);
    // The page stops rendering while its window is minimised, and renders again after.
    void set_visible(bool visible);
    // The engine places its pop-ups (select lists, tooltips) from the window's position.
    void window_moved();
    // The keyboard goes to the page.
    void take_focus();
    // The engine keeps the page in as little memory as it can (low), or as it likes (normal);
    // the page still runs. A runtime without the setting keeps its own.
    void set_low_memory(bool low);
    // The page is drawn at `scale` from now on, whatever the monitor's scale and the user's text
    // size (a runtime without the setting keeps its own).
    void fix_scale(double scale);
    // Runs `action` with the web view now if it exists, or once it does; never after a failure.
    void when_ready(std::function<void(ICoreWebView2&)> action);

    ICoreWebView2Controller* controller() const { return state_->controller.Get(); }
    // The web view once it exists; null before, and after a failure.
    ICoreWebView2* web_view() const { return state_->web_view.Get(); }

  private:
    struct State {
        HWND window = nullptr;
        Ready ready;
        bool told = false;
        Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
        Microsoft::WRL::ComPtr<ICoreWebView2> web_view;
        std::optional<RECT> bounds;
        std::optional<double> scale;
        std::vector<std::function<void(ICoreWebView2&)>> waiting;
        bool failed = false;
        bool closed = false;
        void tell(const std::optional<std::string>& error);
        void apply_scale() const;
    };
    // Shared with the completion handler, which the engine may call after this host is gone.
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::shell::webview2
