// Where the launcher keeps per-user files, and how it replaces one of them whole.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// The current user's folder for this application's settings: the roaming application-data
// folder on Windows, the XDG configuration folder elsewhere, joined with `identifier`. The
// folder may not exist yet. Error: "unknown path" when the system does not say where it is.
std::expected<std::filesystem::path, std::string> user_settings_folder(std::string_view identifier);

// The whole content of the regular file at `path`, if it holds at most `max_bytes`. Opening
// never waits (a FIFO, a device or a socket in its place is refused at once), and no more than
// `max_bytes` + 1 bytes are read. A replace_file_contents running meanwhile never makes it fail:
// the reader sees the old content or the new. Error: the system's text, "not a regular file",
// or "the file is larger than <max_bytes> bytes".
std::expected<std::string, std::string> read_file_contents(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

// Points user_settings_folder at `root` instead of the system's folder for the rest of the
// process, or back at the system's folder when `root` is empty. Tests use it on every platform:
// the system's folder is the real user's.
void override_user_settings_root(std::filesystem::path root);

namespace detail {
// The root set by override_user_settings_root, or nothing.
std::optional<std::filesystem::path> user_settings_root_override();
}  // namespace detail

// Replaces the file at `path` with `bytes`: they go to a new file in the same folder
// ("<name>.tmp-<process id>-<n>"), which is then renamed over `path`. A reader sees the old
// content or the new one, never a part; on any failure the old file is untouched and the new one
// removed. The new files of earlier saves whose process no longer runs (a save cut short by a
// crash) are removed first; those of a process still running are left alone. The folder must
// exist.
// Error: the system's text, "<message> (os error <code>)".
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes);

}  // namespace kestrune::platform
