// Folders a process keeps in a shared place while it runs, named "<prefix><process id>-<rest>",
// and the removal of those whose process has ended without removing its own (a crash, or an end
// that skips destructors). The process id in the name keeps the names of two processes apart; it
// does not tell whether the owner still runs (see lifetime_lock on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// "<prefix><process id>-"; a folder template adds its own unique rest.
std::string process_folder_prefix(std::string_view prefix, unsigned long process);

// The process id in `folder`'s name, when it has that form.
std::optional<unsigned long> process_folder_owner(const std::filesystem::path& folder,
                                                  std::string_view prefix);

// Offers every entry of `parent` named like a process folder to `remove_if_abandoned`, which
// removes it unless its owner still holds it. Failures are ignored.
void sweep_process_folders(const std::filesystem::path& parent, std::string_view prefix,
                           const std::function<void(const std::filesystem::path& folder,
                                                    unsigned long owner)>& remove_if_abandoned);

}  // namespace kestrune::platform
