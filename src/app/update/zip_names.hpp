// Entry names of a ZIP archive as they are stored, and the rule a name must pass before
// anything is extracted under it. libzip hands names on only after changing them (a NUL byte
// becomes a space, control bytes become pictures such as U+263A), so the names are read here
// from the archive's central directory and judged as stored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::update {

struct StoredName {
    std::string_view bytes;  // into the archive
    bool utf8 = false;       // the entry's flag says its name is UTF-8 (otherwise code page 437)
};

// The names of the central directory's entries, in order. Error: a directory that cannot be
// read (a truncated or inconsistent archive).
std::expected<std::vector<StoredName>, std::string> stored_names(std::string_view archive);

// Why `name` cannot be extracted, or none. Refused: control bytes (NUL included); invalid
// UTF-8 where the flag says UTF-8; anything that could land outside the extraction folder
// (absolute names, "." and ".." steps, empty steps); and, whatever the system we run on, every
// name Windows cannot hold, since the package is a Windows installer: the characters
// " < > | ? * :, a step ending in a dot or a space, a step longer than 255 characters, and the
// device names (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, CONIN$, CONOUT$, with any
// extension). Both "/" and "\" separate steps.
std::optional<std::string> name_fault(const StoredName& name);

// Why the name libzip gives an entry (and so the name that would be written) cannot be extracted,
// or none: every rule of name_fault for a UTF-8 name, with invalid UTF-8 refused too. libzip
// keeps a name without the UTF-8 flag as it is when it passes libzip's loose UTF-8 test (which
// lets through overlong forms and code points past U+10FFFF) and reads it as code page 437
// otherwise, so a name that passed as stored can still become a device name, a C1 control or
// bytes that are no UTF-8 at all.
std::optional<std::string> written_name_fault(std::string_view decoded);

// The name as a person can read it in an error: JSON string syntax, so that control bytes,
// bidirectional overrides and invalid UTF-8 show as escapes (text::printable).
std::string printable_name(std::string_view name);

}  // namespace kestrune::app::update
