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

// Removes the temporary files of saves of `target` whose process is neither `own` nor running
// (`is_running`). Failures are ignored: the next save tries again.
void sweep_save_leftovers(const std::filesystem::path& target, unsigned long own,
                          const std::function<bool(unsigned long process)>& is_running);

}  // namespace kestrune::platform
