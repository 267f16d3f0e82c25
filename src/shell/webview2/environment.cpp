/*
 * Creates a WebView2 environment and turns the engine's asynchronous creation into a call that
 * returns a result. The caller's browser arguments go into a COM options object, which the loader
 * receives together with a completion handler. The handler records the outcome in shared state
 * while the calling thread pumps its messages until that state says done. A failure to start, a
 * quit request, a failed completion and a missing environment each come back as error text.
 */
#include "shell/webview2/environment.hpp"

#include <cwchar>
#include <memory>
#include <utility>

#include "shell/webview2/com_handler.hpp"
#include "shell/webview2/com_object.hpp"
#include "shell/webview2/hresult.hpp"
#include "shell/webview2/message_pump.hpp"
#include "shell/webview2/runtime_requirement.hpp"

namespace kestrune::shell::webview2 {
namespace {

using Microsoft::WRL::ComPtr;

// A copy the caller frees with CoTaskMemFree, as the options' getters must hand out.
HRESULT copy_out(const std::wstring& value, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    // The extra element is the terminator: with Windows' 2-byte wchar_t, "ab" takes (2 + 1) * 2 =
    // 6 bytes, and an empty value still yields a valid 2-byte string rather than null.
    const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::wmemcpy(*out, value.c_str(), value.size() + 1);
    return S_OK;
}

// The environment options the loader reads (the SDK's own implementation needs a WRL that
// mingw-w64 lacks).
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
  public:
    explicit EnvironmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        // Null becomes the empty string, because a std::wstring must not be assigned from a null
        // pointer.
        arguments_ = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return copy_out(language_, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        target_version_ = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
        single_sign_on_ = value;
        return S_OK;
    }

  private:
    std::wstring arguments_;
    // Empty: the system's language.
    std::wstring language_;
    // The oldest runtime the launcher runs on: an older one is refused at creation.
    std::wstring target_version_{kMinimumRuntimeVersion.begin(), kMinimumRuntimeVersion.end()};
    BOOL single_sign_on_ = FALSE;
};

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     HRESULT, ICoreWebView2Environment*>;

constexpr std::string_view kWhat = "creating the WebView2 environment";

}  // namespace

std::expected<ComPtr<ICoreWebView2Environment>, std::string> create_environment(
    const Loader& loader, const std::wstring& browser_arguments) {
    ComPtr<ICoreWebView2EnvironmentOptions> options;
    // ComObject starts with one reference, which Attach takes over without adding another; a plain
    // assignment would raise the count to two and leak the object.
    options.Attach(new EnvironmentOptions(browser_arguments));

    // Shared with the handler, which the engine may still hold after a failed wait.
    struct State {
        bool done = false;
        // Stays a failure until the handler overwrites it, so it means something only once `done`
        // is set.
        HRESULT outcome = E_FAIL;
        ComPtr<ICoreWebView2Environment> environment;
    };
    const auto state = std::make_shared<State>();
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completed;
    completed.Attach(
        EnvironmentCompleted::make([state](HRESULT result, ICoreWebView2Environment* created) {
            state->done = true;
            state->outcome = result;
            // The assignment adds a reference, which keeps the environment alive after the handler
            // returns.
            state->environment = created;
            return S_OK;
        }));
    // No browser folder (the installed runtime) and no user data folder (the engine's default).
    const HRESULT started =
        loader.create_environment()(nullptr, nullptr, options.Get(), completed.Get());
    // Returns before the wait, since `done` might never be set for a creation that did not start.
    if (FAILED(started)) return std::unexpected(hresult_text(kWhat, started));

    if (!pump_messages_until([&state] { return state->done; })) {
        return std::unexpected(std::string(kWhat) + " failed: the message loop ended");
    }
    // `started` told only whether the request was accepted; this is the result of the creation
    // itself.
    if (FAILED(state->outcome)) return std::unexpected(hresult_text(kWhat, state->outcome));
    if (!state->environment) {
        return std::unexpected(std::string(kWhat) + " failed: no environment");
    }
    // Copies the pointer with its own reference, so the result does not depend on how long the
    // handler keeps `state`.
    return state->environment;
}

}  // namespace kestrune::shell::webview2
