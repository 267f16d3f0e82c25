/*
 * Creates one WebView2 controller inside a window and holds what is asked of it until it exists.
 * Creation ends in a callback, possibly after the host is gone, so both share a State through a
 * shared_ptr. fit(), fix_scale() and when_ready() store their wishes there, and the callback
 * applies scale, bounds and waiting actions in that order before it reports through tell().
 * Success, failure and the host's end share that one report.
 */
#include "shell/webview2/web_view_host.hpp"

#include <utility>

#include "shell/shell.hpp"
#include "shell/webview2/com_handler.hpp"
#include "shell/webview2/hresult.hpp"

namespace kestrune::shell::webview2 {
namespace {

using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    HRESULT, ICoreWebView2Controller*>;

constexpr std::string_view kWhat = "creating the web view";

}  // namespace

// The flag is set before the call: if the function destroys this host, the destructor calls tell()
// again, which returns at once.
void WebViewHost::State::tell(const std::optional<std::string>& error) {
    if (std::exchange(told, true)) return;
    // Whoever waits may end this host: the function outlives the call.
    Ready told_once = std::move(ready);
    told_once(error);
}

void WebViewHost::State::apply_scale() const {
    Microsoft::WRL::ComPtr<ICoreWebView2Controller3> scaled;
    // Called both from fix_scale() and on creation, so whichever comes second finds the scale and
    // the controller together.
    if (!scale || !controller ||
        FAILED(controller->QueryInterface(IID_ICoreWebView2Controller3,
                                          reinterpret_cast<void**>(scaled.GetAddressOf())))) {
        return;
    }
    (void)scaled->put_ShouldDetectMonitorScaleChanges(FALSE);
    (void)scaled->put_RasterizationScale(*scale);
}

WebViewHost::WebViewHost(ICoreWebView2Environment* environment, HWND window, Ready ready)
    : state_(std::make_shared<State>()) {
    state_->window = window;
    state_->ready = std::move(ready);
    Microsoft::WRL::ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completed;
    completed.Attach(ControllerCompleted::make(
        [state = state_](HRESULT result, ICoreWebView2Controller* controller) {
            if (state->closed) {
                // The window went first (and told whoever waited): the new web view goes too.
                if (controller != nullptr) controller->Close();
                return S_OK;
            }
            Microsoft::WRL::ComPtr<ICoreWebView2> web_view;
            if (SUCCEEDED(result) && controller != nullptr) {
                result = controller->get_CoreWebView2(&web_view);
            }
            if (FAILED(result) || !web_view) {
                // Set before tell(), so a when_ready() from whoever waited drops its action
                // instead of queuing it for good.
                state->failed = true;
                state->waiting.clear();
                state->tell(hresult_text(kWhat, FAILED(result) ? result : E_POINTER));
                return S_OK;
            }
            state->controller = controller;
            state->web_view = web_view;
            state->apply_scale();
            RECT client{};
            GetClientRect(state->window, &client);
            // A size given to fit() before now wins over the window's present client area.
            state->controller->put_Bounds(state->bounds.value_or(client));
            // The list is emptied first; an action that calls when_ready() has its own run at
            // once, as web_view is set.
            for (auto& action : std::exchange(state->waiting, {}))
                action(*state->web_view.Get());
            state->tell(std::nullopt);
            return S_OK;
        }));
    const HRESULT started = environment->CreateCoreWebView2Controller(window, completed.Get());
    // Creation did not start, so the report is made here, before the constructor returns.
    if (FAILED(started)) {
        state_->failed = true;
        state_->tell(hresult_text(kWhat, started));
    }
}

WebViewHost::~WebViewHost() {
    // Makes a callback still to come close its new controller. The tell() below reaches the waiter
    // only if nothing was reported before.
    state_->closed = true;
    state_->waiting.clear();
    if (state_->controller) state_->controller->Close();
    state_->tell(std::string(kWindowNotFound));
}

void WebViewHost::fit(const RECT& client) {
    state_->bounds = client;
    if (state_->controller) state_->controller->put_Bounds(client);
}

// Not stored: before the controller exists the call has no effect, unlike fit().
void WebViewHost::set_visible(bool visible) {
    if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
}

void WebViewHost::window_moved() {
    if (state_->controller) state_->controller->NotifyParentWindowPositionChanged();
}

void WebViewHost::take_focus() {
    if (state_->controller) {
        state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

void WebViewHost::set_low_memory(bool low) {
    Microsoft::WRL::ComPtr<ICoreWebView2_19> with_target;
    // A runtime without this interface keeps its memory target unchanged.
    if (!state_->web_view ||
        FAILED(state_->web_view->QueryInterface(
            IID_ICoreWebView2_19, reinterpret_cast<void**>(with_target.GetAddressOf())))) {
        return;
    }
    (void)with_target->put_MemoryUsageTargetLevel(
        low ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW
            : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
}

void WebViewHost::fix_scale(double scale) {
    state_->scale = scale;
    state_->apply_scale();
}

void WebViewHost::when_ready(std::function<void(ICoreWebView2&)> action) {
    if (state_->failed || state_->closed) return;
    if (state_->web_view) {
        action(*state_->web_view.Get());
    } else {
        state_->waiting.push_back(std::move(action));
    }
}

}  // namespace kestrune::shell::webview2
