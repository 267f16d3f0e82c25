/*
 * Both functions build error text from an HRESULT, and the second wraps the first's reason in the
 * name of the failed call.
 */
#include "shell/webview2/hresult.hpp"

#include <cstdio>

#include "platform/windows/system_text.hpp"

namespace kestrune::shell::webview2 {

std::string hresult_reason(HRESULT result) {
    // "0x", eight digits and the terminator take 11 of the 16 characters.
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result));
    const std::string message = platform::windows::system_message(static_cast<DWORD>(result));
    return (message.empty() ? std::string() : message + " ") + "(" + code + ")";
}

std::string hresult_text(std::string_view what, HRESULT result) {
    return std::string(what) + " failed: " + hresult_reason(result);
}

}  // namespace kestrune::shell::webview2
