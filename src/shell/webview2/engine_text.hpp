// Strings the engine allocates for the caller (CoTaskMemAlloc), taken as UTF-8.
#pragma once

#include <objbase.h>

#include <string>

#include "platform/windows/system_text.hpp"

namespace kestrune::shell::webview2 {

// `text` as UTF-8 ("" for none), freeing it.
inline std::string take_engine_text(LPWSTR text) {
    std::string copy = text != nullptr ? platform::windows::to_utf8(text) : std::string();
    CoTaskMemFree(text);
    return copy;
}

// What `getter(&text)` hands out, or "" when it fails.
template <typename Getter>
std::string engine_text(Getter getter) {
    LPWSTR text = nullptr;
    const HRESULT result = getter(&text);
    std::string taken = take_engine_text(text);
    return SUCCEEDED(result) ? taken : std::string();
}

}  // namespace kestrune::shell::webview2
