// A verified update package on its way to disk: its format by its first bytes, the private
// temporary folder it goes to, and the extraction of ZIP packages into that folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::app::update {

enum class PackageFormat { Zip, Nsis, Msi };

// ZIP ("PK" 03 04, 05 06 or 07 08, or the spanned prefix "PK00PK" 03 04), an NSIS installer
// ("MZ"), an MSI package (the compound-file signature). Error: not an installer we know.
std::expected<PackageFormat, std::string> identify_package(std::string_view bytes);

// Creates "<name>-<version>-updater-<6 random letters and digits>" in `parent`, private to the
// user, trying further names while one is taken.
std::expected<std::filesystem::path, std::string> create_update_folder(
    const std::filesystem::path& parent, std::string_view name, std::string_view version);

// Removes the folders create_update_folder made in `parent` for `name` whose update is over.
// One whose installer still runs stays: Windows keeps a running program's file, and the folder
// with it, until it ends (the next start removes it). Nothing else in `parent` is touched.
void remove_finished_update_folders(const std::filesystem::path& parent, std::string_view name);

// The most an update archive may write: a launcher installer is a few MB, so 256 MiB is far
// beyond any real one, while a small archive of zeros could otherwise fill the disk.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{256} << 20;

// Extracts a ZIP archive into `folder`. Every entry must land inside it: absolute names, drive
// letters, "..", links and duplicate names fail the whole extraction, and so does writing more
// than `max_bytes` in all, or more than the space free on the folder's disk.
std::expected<void, std::string> extract_zip(std::string_view archive,
                                             const std::filesystem::path& folder,
                                             std::uint64_t max_bytes = kMaxExtractedBytes);

// The first regular file in `folder` (names in byte order) with the extension .exe or .msi
// (any case), with its format.
struct FoundInstaller {
    std::filesystem::path path;
    PackageFormat format;
};
std::expected<FoundInstaller, std::string> find_installer(const std::filesystem::path& folder);

// Writes `bytes` to a new file `path` (it must not exist) that its owner may run.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes);

}  // namespace kestrune::app::update
