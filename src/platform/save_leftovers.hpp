// The temporary files that replace_file_contents leaves behind when its process dies in the
// middle of a save ("<name>.tmp-<process id>-<n>" beside the file), and their removal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace kestrune::platform {

// The process id in the name of `file`, when it is a temporary file of a save of `target`.
std::optional<unsigned long> save_leftover_owner(const std::filesystem::path& file,
                                                 const std::filesystem::path& target);

// Offers every file beside `target` named like a temporary file of its saves to
// `remove_if_abandoned`, which removes it unless the save that made it still holds it (the
// process id in the name only keeps two savers' names apart). Failures are ignored: the next
// save tries again.
void sweep_save_leftovers(const std::filesystem::path& target,
                          const std::function<void(const std::filesystem::path& file,
                                                   unsigned long owner)>& remove_if_abandoned);

}  // namespace kestrune::platform
