// A stand-in for the WebView2 runtime behind the loader's entry points, built as a
// WebView2Loader.dll of its own for the tests: no WebView2 runtime exists under Wine. It
// implements, on the SDK's real interface declarations, what the shell calls (every other method
// answers E_NOTIMPL, from stubs generated from the SDK's header), completes asynchronous calls
// on the caller's message loop as the engine does, and records what the shell asked for so that
// the tests can check it (the Standin* exports).
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "shell/webview2/com_object.hpp"
#include "webview2_stubs.hpp"

namespace {

using kestrune::shell::webview2::ComObject;

constexpr const wchar_t* kVersion = L"144.0.3719.77-standin";

HRESULT copy_out(const wchar_t* text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    CopyMemory(*out, text, bytes);
    return S_OK;
}

std::wstring take(LPWSTR text) {
    std::wstring copy = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return copy;
}

// Asynchronous completions, run from a zero-delay timer of the calling thread: the engine
// completes its calls on the caller's message loop, never inside the call.
std::vector<std::function<void()>> completions;

void CALLBACK run_completions(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    auto now = std::move(completions);
    completions.clear();
    for (auto& completion : now)
        completion();
}

void later(std::function<void()> action) {
    completions.push_back(std::move(action));
    if (completions.size() == 1) SetTimer(nullptr, 0, 0, &run_completions);
}

class WebView final : public ComObject<StubICoreWebView2, IID_ICoreWebView2> {};

// What the last environment creation was asked for, and what the tests make it answer.
struct EnvironmentRecord {
    std::wstring browser_arguments;
    std::wstring target_version;
    bool folders_given = false;
    HRESULT next_outcome = S_OK;
} environment_record;

// What the tests can read of the last controller.
struct ControllerRecord {
    HWND parent = nullptr;
    RECT bounds{};
    BOOL visible = TRUE;
    bool closed = false;
    int made = 0;
} controller_record;

class Controller final
    : public ComObject<StubICoreWebView2Controller, IID_ICoreWebView2Controller> {
  public:
    explicit Controller(HWND parent) : web_view_(new WebView()) {
        controller_record =
            ControllerRecord{parent, RECT{}, TRUE, false, controller_record.made + 1};
    }
    ~Controller() override { web_view_->Release(); }

    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (bounds == nullptr) return E_POINTER;
        *bounds = controller_record.bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        controller_record.bounds = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (visible == nullptr) return E_POINTER;
        *visible = controller_record.visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        controller_record.visible = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (parent == nullptr) return E_POINTER;
        *parent = controller_record.parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override {
        if (web_view == nullptr) return E_POINTER;
        web_view_->AddRef();
        *web_view = web_view_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        controller_record.closed = true;
        return S_OK;
    }

  private:
    WebView* web_view_;
};

class Environment final
    : public ComObject<StubICoreWebView2Environment, IID_ICoreWebView2Environment> {
  public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (handler == nullptr) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        handler->AddRef();
        later([parent, handler] {
            auto* controller = new Controller(parent);
            handler->Invoke(S_OK, controller);
            controller->Release();
            handler->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        return copy_out(kVersion, version);
    }
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    environment_record.folders_given =
        (browser_folder != nullptr && browser_folder[0] != L'\0') ||
        (user_data_folder != nullptr && user_data_folder[0] != L'\0');
    environment_record.browser_arguments.clear();
    environment_record.target_version.clear();
    if (options != nullptr) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) {
            environment_record.browser_arguments = take(text);
        }
        text = nullptr;
        if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text))) {
            environment_record.target_version = take(text);
        }
    }
    handler->AddRef();
    const HRESULT outcome = std::exchange(environment_record.next_outcome, S_OK);
    later([handler, outcome] {
        if (SUCCEEDED(outcome)) {
            auto* environment = new Environment();
            handler->Invoke(S_OK, environment);
            environment->Release();
        } else {
            handler->Invoke(outcome, nullptr);
        }
        handler->Release();
    });
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    return copy_out(kVersion, version);
}

// For the tests.
__declspec(dllexport) const wchar_t* StandinBrowserArguments() {
    return environment_record.browser_arguments.c_str();
}
__declspec(dllexport) const wchar_t* StandinTargetVersion() {
    return environment_record.target_version.c_str();
}
__declspec(dllexport) BOOL StandinFoldersGiven() {
    return environment_record.folders_given;
}
__declspec(dllexport) void StandinFailNextEnvironment(HRESULT outcome) {
    environment_record.next_outcome = outcome;
}
__declspec(dllexport) int StandinControllersMade() {
    return controller_record.made;
}
__declspec(dllexport) HWND StandinControllerParent() {
    return controller_record.parent;
}
__declspec(dllexport) RECT StandinControllerBounds() {
    return controller_record.bounds;
}
__declspec(dllexport) BOOL StandinControllerVisible() {
    return controller_record.visible;
}
__declspec(dllexport) BOOL StandinControllerClosed() {
    return controller_record.closed;
}

}  // extern "C"
