// The abrir_afuera command: opens an address in the user's browser, outside the launcher's own
// windows, when the address is one the launcher allows out.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::app {

// Hands an address to the desktop; the real one is platform::open_address_with_desktop, tests
// pass a recorder. The error is the operating system's text.
using AddressOpener = std::function<std::expected<void, std::string>(const std::string& address)>;

// Longest written-out address that is let out, in bytes.
inline constexpr std::size_t kMaxOutsideAddressBytes = 2048;

// The text for every address that parses but is not let out.
inline constexpr std::string_view kAddressRefused = "esa dirección no se abre";

// Parses `url` as an absolute address and decides whether it may be opened outside: http or
// https, no credentials, a host, and at most kMaxOutsideAddressBytes written out. Returns the
// written-out address (what gets opened), the parser's text, or kAddressRefused.
std::expected<std::string, std::string> address_to_open_outside(std::string_view url);

// The command body: checks `url` and hands the written-out address to `open`. Nothing is opened
// when the check fails.
std::expected<void, std::string> abrir_afuera(std::string_view url, const AddressOpener& open);

}  // namespace kestrune::app
