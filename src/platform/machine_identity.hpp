// The identifier the system already keeps for this computer: Linux's /etc/machine-id, Windows'
// MachineGuid. The launcher only hashes it (for its place in a staged release): callers never
// keep, send, log or show the text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::platform {

// Linux: /etc/machine-id. Windows: the MachineGuid value of
// HKLM\SOFTWARE\Microsoft\Cryptography, read in the 64-bit view (a 32-bit view would see
// another key, or none). None when it cannot be read or holds nothing usable.
std::optional<std::string> machine_identifier();

// The identifier in a machine-id file: its text without surrounding white space. None when the
// file is missing, empty, larger than a few kilobytes, or still says "uninitialized" (systemd's
// mark during the first boot).
std::optional<std::string> machine_identifier_in_file(const std::filesystem::path& file);

}  // namespace kestrune::platform
