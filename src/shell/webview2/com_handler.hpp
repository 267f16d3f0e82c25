// The one template for the engine's event and completion handlers: a COM object that implements
// one handler interface with a function. Every WebView2 handler interface has the shape
// IUnknown + Invoke(arguments...); the function must not throw (no exception may cross the COM
// boundary back into the engine): one that does ends the process, as a broken invariant does.
#pragma once

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

namespace kestrune::shell::webview2 {

// COM interfaces have no virtual destructor: a COM object deletes itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// `id` is the interface's IID_ constant from WebView2.h (mingw-w64 has no __uuidof for it).
template <typename Interface, const IID& id, typename... Arguments>
class Handler final : public Interface {
  public:
    using Function = std::function<HRESULT(Arguments...)>;

    // A new handler with one reference, which the caller owns.
    static Interface* make(Function function) { return new Handler(std::move(function)); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, id)) {
            *object = static_cast<Interface*>(this);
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
    HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
        try {
            return function_(arguments...);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "kestrune: exception in an engine handler: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "kestrune: exception in an engine handler\n");
        }
        std::abort();
    }

  private:
    explicit Handler(Function function) : function_(std::move(function)) {}
    ~Handler() = default;

    Function function_;
    std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

}  // namespace kestrune::shell::webview2
