/*
 * Reads the MachineGuid registry value and returns it as UTF-8 without surrounding whitespace, or
 * nothing when it cannot be read or is blank.
 */
#include <windows.h>

#include "platform/machine_identity.hpp"
#include "platform/windows/system_text.hpp"

namespace kestrune::platform {

std::optional<std::string> machine_identifier() {
    HKEY key = nullptr;
    // The 64-bit view is named explicitly so that a 32-bit build is not redirected to its own key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // A GUID is 38 characters; a longer value is not one and is left unread.
    wchar_t value[128] = {};
    // Counted in bytes, not characters: 256 here, terminating null included.
    DWORD size = sizeof value;
    const LSTATUS status =
        RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    std::string text = windows::to_utf8(value);
    SecureZeroMemory(value, sizeof value);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace kestrune::platform
