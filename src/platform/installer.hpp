// What installing a downloaded package needs from the operating system: memory for it, the
// user's temporary folder, a folder only this user can use, the launcher's own arguments, and
// the start of the installer itself.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::platform {

// The user's temporary-files folder (TMPDIR and its kin, or GetTempPathW on Windows, as the
// standard library asks each system). Error: the system's text.
inline std::expected<std::filesystem::path, std::string> temporary_folder() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    return folder;
}

// Creates `path` (its parent must exist) accessible to the current user only. false: something
// already has that name. Error: the system's text.
std::expected<bool, std::string> create_private_folder(const std::filesystem::path& path);

// Asks the system to back [data, data + size), a large buffer about to be filled, with its
// largest pages when it first writes there: a package of hundreds of MiB otherwise faults in 4 KiB
// at a time, which can cost more than receiving it. Only a hint: nothing is committed or changed,
// and nothing happens where it is not supported.
void prefer_large_pages(char* data, std::size_t size);

// Backs [data, data + size) with memory now, as the first write would, without changing a byte.
// Nothing happens where it is not supported.
void commit_memory(char* data, std::size_t size);

// The arguments this process was started with, after the program name, as UTF-8.
std::vector<std::string> own_arguments();

// Starts `program` and returns once it is running (not when it ends); the installer outlives
// the launcher. Windows: ShellExecuteW with the verb "open" and `parameters` as the parameter
// string. Elsewhere the program is started directly with `arguments`, without a shell.
// Error: "ShellExecuteW failed with code <n>: <description>" or the system's text.
std::expected<void, std::string> start_installer(const std::string& program,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& parameters);

}  // namespace kestrune::platform
