// Opening an address with the desktop: whatever the user chose for its scheme (their browser for
// http and https) opens it, outside the launcher's own windows.
#pragma once

#include <expected>
#include <string>

namespace kestrune::platform {

// Hands `address` to the desktop's default handler for its scheme and returns once it has been
// handed over (not when the handler has finished). The error is the operating system's text.
std::expected<void, std::string> open_address_with_desktop(const std::string& address);

}  // namespace kestrune::platform
