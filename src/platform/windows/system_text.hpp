// Text from Windows for error messages: UTF-16 to UTF-8, and the system's message for a code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kestrune::platform::windows {

std::string to_utf8(std::wstring_view text);

// FormatMessageW's text for `code` without its final line break; empty when there is none.
std::string system_message(DWORD code);

}  // namespace kestrune::platform::windows
