// The one place where an HRESULT becomes a result: the backend's calls into the engine report
// failures as text that names the call.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

namespace kestrune::shell::webview2 {

// "<system message> (0x<code>)", e.g. "File not found. (0x80070002)"; just the code when the
// system has no message.
std::string hresult_reason(HRESULT result);

// "<what> failed: <system message> (0x<code>)", e.g. "creating the environment failed: The
// system cannot find the file specified. (0x80070002)"; the message is left out when the system
// has none.
std::string hresult_text(std::string_view what, HRESULT result);

inline std::expected<void, std::string> checked(std::string_view what, HRESULT result) {
    if (SUCCEEDED(result)) return {};
    return std::unexpected(hresult_text(what, result));
}

}  // namespace kestrune::shell::webview2
