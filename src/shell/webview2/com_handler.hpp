// The one template for the engine's event and completion handlers: a COM object that implements
// one handler interface with a function. Every WebView2 handler interface has the shape
// IUnknown + Invoke(arguments...); the function must not throw (no exception may cross the COM
// boundary back into the engine): one that does ends the process, as a broken invariant does.
#pragma once

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include "shell/webview2/com_object.hpp"

namespace kestrune::shell::webview2 {

template <typename Interface, const IID& id, typename... Arguments>
class Handler final : public ComObject<Interface, id> {
  public:
    using Implemented = Interface;
    using Function = std::function<HRESULT(Arguments...)>;

    // A new handler with one reference, which the caller owns.
    static Interface* make(Function function) { return new Handler(std::move(function)); }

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

    Function function_;
};

}  // namespace kestrune::shell::webview2
