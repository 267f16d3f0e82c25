#include <windows.h>
// shellapi.h needs the types from windows.h first.
#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/opener.hpp"
#include "platform/windows/system_text.hpp"

namespace kestrune::platform {
namespace {

// The system's text for `code` followed by the code itself, e.g. "Access is denied. (5)".
std::string system_error_text(DWORD code) {
    std::string result = windows::system_message(code);
    if (!result.empty()) result += ' ';
    return result + "(" + std::to_string(code) + ")";
}

}  // namespace

std::expected<void, std::string> open_address_with_desktop(const std::string& address) {
    const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, address.data(),
                                              static_cast<int>(address.size()), nullptr, 0);
    if (wide_size <= 0) return std::unexpected(system_error_text(GetLastError()));
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, address.data(),
                        static_cast<int>(address.size()), wide.data(), wide_size);

    // No verb: the shell uses the scheme's default action, which opens the user's browser.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = 0;
    info.hwnd = nullptr;
    info.lpVerb = nullptr;
    info.lpFile = wide.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return std::unexpected(system_error_text(GetLastError()));
    return {};
}

}  // namespace kestrune::platform
