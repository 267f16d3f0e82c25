/*
 * Reads three values of the current user's registry key into one structure. A value that is
 * missing or of another type becomes off or empty text, so the result here always holds a
 * structure.
 */
#include <windows.h>

#include "platform/proxy.hpp"
#include "platform/windows/system_text.hpp"

namespace kestrune::platform {
namespace {

constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<DWORD> read_number(const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, name, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

std::string read_text(const wchar_t* name) {
    DWORD size = 0;
    // Without a buffer the call only reports the size in bytes, terminating NUL included.
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, name, RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t)) {
        return {};
    }
    // Bytes become characters here: "a:80" takes 10 bytes, so 5 characters with the NUL, and 4
    // remain after the resize below.
    std::wstring value(size / sizeof(wchar_t), L'\0');
    // This call sets size again to what it really copied, which is why the final length is
    // computed from it afterwards.
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, name, RRF_RT_REG_SZ, nullptr,
                     value.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    // size counts the final NUL.
    value.resize(size / sizeof(wchar_t) > 0 ? size / sizeof(wchar_t) - 1 : 0);
    return windows::to_utf8(value);
}

}  // namespace

std::optional<InternetSettings> internet_settings() {
    InternetSettings settings;
    settings.proxy_enabled = read_number(L"ProxyEnable").value_or(0) != 0;
    settings.proxy_server = read_text(L"ProxyServer");
    settings.proxy_override = read_text(L"ProxyOverride");
    return settings;
}

}  // namespace kestrune::platform
