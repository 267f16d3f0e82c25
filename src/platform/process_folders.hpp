// Folders a process keeps in a shared place while it runs, named "<prefix><process id>-<rest>",
// and the removal of those whose process has ended without removing its own (a crash, or an end
// that skips destructors).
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

// Removes, with what they hold, the folders in `parent` named for a process that is neither
// `own` nor running (`is_running`). Links are never followed; failures are ignored.
void sweep_process_folders(const std::filesystem::path& parent, std::string_view prefix,
                           unsigned long own,
                           const std::function<bool(unsigned long process)>& is_running);

}  // namespace kestrune::platform
