#include <windows.h>
// shellapi.h needs the types from windows.h first.
#include <shellapi.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/opener.hpp"

namespace kestrune::platform {
namespace {

// FormatMessageW's FORMAT_MESSAGE_ALLOCATE_BUFFER hands out memory that LocalFree releases.
struct LocalMemoryFree {
    void operator()(wchar_t* memory) const { LocalFree(memory); }
};

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

// The system's text for `code` followed by the code itself, e.g. "Access is denied. (5)".
std::string system_error_text(DWORD code) {
    wchar_t* raw = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalMemoryFree> message(raw);
    std::wstring_view text;
    if (message != nullptr) text = std::wstring_view(message.get(), length);
    // System messages end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    std::string result = to_utf8(text);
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
