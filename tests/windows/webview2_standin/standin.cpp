// A stand-in for the WebView2 runtime behind the loader's entry points, built as a
// WebView2Loader.dll of its own for the tests: no WebView2 runtime exists under Wine. It
// implements, on the SDK's real interface declarations, what the shell calls, and records what
// the shell asked for so that the tests can check it (the Standin* exports).
#include <windows.h>

#include <atomic>
#include <string>

#include "WebView2.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class Environment final : public ICoreWebView2Environment {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, IID_ICoreWebView2Environment)) {
            *object = static_cast<ICoreWebView2Environment*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
        IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        if (version == nullptr) return E_POINTER;
        static const wchar_t text[] = L"144.0.3719.77-standin";
        *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(text)));
        if (*version == nullptr) return E_OUTOFMEMORY;
        CopyMemory(*version, text, sizeof(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
        ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
        return E_NOTIMPL;
    }

  private:
    ~Environment() = default;
    std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

// What the last environment creation was asked for.
std::wstring browser_arguments;
std::wstring target_version;
bool user_data_folder_given = false;
bool browser_folder_given = false;
HRESULT next_outcome = S_OK;

// The real loader completes on the calling thread's message loop, never inside the call.
ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pending = nullptr;
HRESULT pending_outcome = S_OK;

void CALLBACK complete_environment(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler = pending;
    pending = nullptr;
    if (SUCCEEDED(pending_outcome)) {
        auto* environment = new Environment();
        handler->Invoke(S_OK, environment);
        environment->Release();
    } else {
        handler->Invoke(pending_outcome, nullptr);
    }
    handler->Release();
}

std::wstring take(LPWSTR text) {
    std::wstring copy = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return copy;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    browser_folder_given = browser_folder != nullptr && browser_folder[0] != L'\0';
    user_data_folder_given = user_data_folder != nullptr && user_data_folder[0] != L'\0';
    browser_arguments.clear();
    target_version.clear();
    if (options != nullptr) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text)))
            browser_arguments = take(text);
        text = nullptr;
        if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text)))
            target_version = take(text);
    }
    handler->AddRef();
    pending = handler;
    pending_outcome = next_outcome;
    next_outcome = S_OK;
    SetTimer(nullptr, 0, 0, &complete_environment);
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (version == nullptr) return E_POINTER;
    static const wchar_t text[] = L"144.0.3719.77-standin";
    *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(text)));
    if (*version == nullptr) return E_OUTOFMEMORY;
    CopyMemory(*version, text, sizeof(text));
    return S_OK;
}

// For the tests.
__declspec(dllexport) const wchar_t* StandinBrowserArguments() {
    return browser_arguments.c_str();
}
__declspec(dllexport) const wchar_t* StandinTargetVersion() {
    return target_version.c_str();
}
__declspec(dllexport) BOOL StandinFoldersGiven() {
    return browser_folder_given || user_data_folder_given;
}
__declspec(dllexport) void StandinFailNextEnvironment(HRESULT outcome) {
    next_outcome = outcome;
}

}  // extern "C"
