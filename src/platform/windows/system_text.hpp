// Text to and from Windows: UTF-8 and UTF-16, and the system's message for a code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kestrune::platform::windows {

std::string to_utf8(std::wstring_view text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

// FormatMessageW's text for `code` without its final line break; empty when there is none.
std::string system_message(DWORD code);

}  // namespace kestrune::platform::windows
