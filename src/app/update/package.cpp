/*
 * Takes an update package from bytes in memory to an installer on disk. The leading bytes decide
 * the format; a randomly named private folder receives either the contents of a ZIP archive, in
 * which find_installer then looks for the program, or a single new file. Extraction first judges
 * the names of all entries and only then writes, with one byte budget shared by the whole archive.
 * Failures come back as text, and what was already written stays in the folder.
 * remove_finished_update_folders recognises such folders later by the name pattern
 * create_update_folder gives them, so the two must change together.
 */
#include "app/update/package.hpp"

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "app/update/zip_names.hpp"
#include "platform/installer.hpp"
#include "platform/path_text.hpp"

namespace kestrune::app::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

// Discarding closes the archive without writing changes back, which suits one opened only for
// reading. It also lets go of the source the archive has taken over.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipSourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// The error object itself lives on the stack, so this deleter releases only what libzip allocated
// inside it and never the object.
struct ZipErrorFinish {
    void operator()(zip_error_t* error) const { zip_error_fini(error); }
};

// The text belongs to the error object, so it is copied into a string before that object is
// finished.
std::string zip_error_text(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? text : "unknown ZIP error";
}

// Where an entry goes, relative to the extraction folder. The name has passed
// written_name_fault, so it is valid UTF-8 and converts to a path on every system.
struct EntryPath {
    fs::path relative;
    bool directory = false;
};
// The name must not be empty, because its last character is read first. Both kinds of slash
// separate parts on every system, so `bin\setup.exe` becomes `bin` / `setup.exe` on Linux too,
// instead of one odd file name. A single trailing slash marks a directory and is cut off.
EntryPath entry_path(std::string_view name) {
    EntryPath entry;
    if (name.back() == '/' || name.back() == '\\') {
        entry.directory = true;
        name.remove_suffix(1);
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = name.find_first_of("/\\", start);
        // For the last part `end` is npos and the length is huge; substr cuts it to what is left.
        const std::string_view part = name.substr(start, end - start);
        // Going through u8string makes the path read the bytes as UTF-8; a plain char string would
        // be read in the system's code page on Windows.
        entry.relative /= fs::path(std::u8string(part.begin(), part.end()));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entry;
}

// libzip's raw name for an entry is the stored name with each NUL byte made a space; anything
// else means libzip read another directory than the one that was judged.
bool same_entry(std::string_view libzip_raw, std::string_view stored) {
    // Equal lengths are needed before the loop, which indexes both names with one counter.
    if (libzip_raw.size() != stored.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (libzip_raw[i] != (stored[i] == '\0' ? ' ' : stored[i])) return false;
    }
    return true;
}

// Unix symbolic links carry their type in the high half of the external attributes.
bool is_link(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
        return false;
    }
    constexpr zip_uint32_t kTypeMask = 0170000;
    constexpr zip_uint32_t kLink = 0120000;
    // The mode is meaningful only when the entry was made on Unix. For example, attributes
    // 0xA1FF0000 shifted right by 16 give 0120777, and the mask leaves 0120000, a link; a regular
    // file leaves 0100000.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kTypeMask) == kLink;
}

// No step of the way below `folder` may be a link (the extraction makes none; this guards
// against anything else in the folder).
bool passes_through_link(const fs::path& folder, const fs::path& relative) {
    // The steps are tested from the top down because symlink_status refuses to follow only the
    // last one: asking about `a/b` alone would silently follow a link at `a`. Steps that do not
    // exist yet count as no link.
    fs::path at = folder;
    for (const fs::path& part : relative) {
        at /= part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(at, error))) return true;
    }
    return false;
}

// Writes one entry to `target`, taking what it writes from `budget`.
std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index,
                                               const fs::path& target, std::uint64_t& budget,
                                               const std::string& over_budget) {
    ZipFile file(zip_fopen_index(archive, index, 0));
    if (!file)
        return failure("cannot open " + platform::utf8(target.filename()) +
                       " in the archive: " + zip_strerror(archive));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return failure("cannot create " + platform::utf8(target));
    std::vector<char> buffer(64 * 1024);
    while (true) {
        const zip_int64_t read = zip_fread(file.get(), buffer.data(), buffer.size());
        if (read < 0) {
            return failure("cannot read " + platform::utf8(target.filename()) +
                           " from the archive: " + zip_file_strerror(file.get()));
        }
        if (read == 0) break;
        // The budget is compared with bytes really unpacked, not with a size the archive declares,
        // and before they are written. With 100,000 left, a first read of 65,536 leaves 34,464,
        // and a second full read fails with only the first on disk.
        if (static_cast<std::uint64_t>(read) > budget) return failure(over_budget);
        budget -= static_cast<std::uint64_t>(read);
        out.write(buffer.data(), static_cast<std::streamsize>(read));
        if (!out) return failure("cannot write " + platform::utf8(target));
    }
    // Closing flushes the last buffered bytes, and that can fail, on a full disk for instance. The
    // destructor would hide such a failure, so the stream is closed and tested here.
    out.close();
    if (!out) return failure("cannot write " + platform::utf8(target));
    return {};
}

}  // namespace

// Only the leading bytes are compared, so this picks a way to handle the package and does not
// prove it well formed. `MZ` opens Windows executables in general, and each of them is reported as
// Nsis. Input too short for a signature matches none and fails.
std::expected<PackageFormat, std::string> identify_package(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("PK\x03\x04"sv) || bytes.starts_with("PK\x05\x06"sv) ||
        bytes.starts_with("PK\x07\x08"sv) || bytes.starts_with("PK00PK\x03\x04"sv)) {
        return PackageFormat::Zip;
    }
    if (bytes.starts_with("MZ"sv)) return PackageFormat::Nsis;
    if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageFormat::Msi;
    return failure(
        "the update package is not an installer of a known format (a ZIP archive, an NSIS "
        "installer or an MSI package)");
}

std::expected<fs::path, std::string> create_update_folder(const fs::path& parent,
                                                          std::string_view name,
                                                          std::string_view version) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static_assert(kAlphabet.size() == 62);
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) return failure("libsodium could not be initialised");
    constexpr int kAttempts = 32;
    // A false result from create_private_folder leads to another random name, while an error ends
    // the search at once. Six characters out of 62 give about 56.8 billion names, so 32 attempts
    // are ample. With name `app` and version `1.2.0` a folder could be `app-1.2.0-updater-k3Xz9Q`.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string folder_name = std::string(name) + "-" + std::string(version) + "-updater-";
        for (int i = 0; i < 6; ++i)
            folder_name += kAlphabet[randombytes_uniform(kAlphabet.size())];
        const fs::path folder = parent / folder_name;
        auto created = platform::create_private_folder(folder);
        if (!created) return failure(std::move(created.error()));
        if (*created) return folder;
    }
    return failure("cannot find a free name for the update folder in " + platform::utf8(parent));
}

namespace {

// "<name>-<version>-updater-" and six letters or digits, as create_update_folder names them.
bool is_update_folder_name(std::string_view folder, std::string_view name) {
    constexpr std::string_view kMiddle = "-updater-";
    constexpr std::size_t kRandom = 6;
    // The length test comes before the index, which keeps `folder[name.size()]` in range. The dash
    // required there stops `app` from matching a folder that begins with `app2`.
    if (!folder.starts_with(name) || folder.size() < name.size() + 1 + kMiddle.size() + kRandom ||
        folder[name.size()] != '-') {
        return false;
    }
    const std::string_view random = folder.substr(folder.size() - kRandom);
    const std::string_view before = folder.substr(0, folder.size() - kRandom);
    // The extra 1 demands a version of at least one character. For `app`, the folder
    // `app--updater-abc123` passes the first length test with exactly 19 characters, but its 13
    // before the random part fall short of the 14 needed here.
    if (!before.ends_with(kMiddle) || before.size() < name.size() + 1 + kMiddle.size() + 1) {
        return false;
    }
    for (char c : random) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Cleaning up is best effort: a folder that cannot be listed or removed is left without a report.
// `name` must be the one given to create_update_folder, or nothing matches.
void remove_finished_update_folders(const fs::path& parent, std::string_view name) {
    std::error_code error;
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string folder = platform::utf8(entry->path().filename());
        std::error_code kind;
        // is_directory follows links, so a link to a directory needs its own test to be left
        // alone.
        if (!is_update_folder_name(folder, name) || !entry->is_directory(kind) ||
            entry->is_symlink(kind)) {
            continue;
        }
        std::error_code removed;
        fs::remove_all(entry->path(), removed);
    }
}

// `folder` must already exist for its free space to count. Two passes over the entries follow: the
// first compares and judges names, the second creates files, so a bad name anywhere leaves the
// disk untouched. A link or an exhausted budget is found only in the second pass, after earlier
// entries have been written.
std::expected<void, std::string> extract_zip(std::string_view bytes, const fs::path& folder,
                                             std::uint64_t max_bytes) {
    std::uint64_t budget = max_bytes;
    std::string over_budget =
        "the update archive expands to more than " + std::to_string(max_bytes) + " bytes";
    std::error_code space_error;
    const fs::space_info space = fs::space(folder, space_error);
    // The smaller limit wins, and the message changes with it. If the free space cannot be read,
    // `max_bytes` alone applies.
    if (!space_error && space.available < budget) {
        budget = space.available;
        over_budget = "the update archive expands to more than the " +
                      std::to_string(space.available) + " bytes free on its disk";
    }
    // Every name is judged as stored before anything is written, and before libzip reads the
    // archive: libzip refuses some bad names itself, but only as "inconsistent".
    const auto stored = stored_names(bytes);
    if (!stored) return failure(stored.error());
    for (const StoredName& name : *stored) {
        if (auto fault = name_fault(name)) {
            return failure("the update archive has an entry " + *fault + ": " +
                           printable_name(name.bytes));
        }
    }
    zip_error_t error;
    zip_error_init(&error);
    // Declared before the source and the archive, so it is destroyed after them.
    const std::unique_ptr<zip_error_t, ZipErrorFinish> error_owner(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from `bytes`, which must
    // therefore stay valid while the archive is open.
    ZipSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    if (!source) return failure("cannot read the update archive: " + zip_error_text(&error));
    // When opening fails the source still belongs to the caller, so `source` keeps it until the
    // check below has passed; releasing earlier would leak it.
    ZipArchive archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    if (!archive) return failure("cannot read the update archive: " + zip_error_text(&error));
    source.release();  // the archive owns it now

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Equal counts also keep the index into `stored` below in range. Both lists must be in
    // directory order, since entries are paired by position.
    if (count < 0 || static_cast<std::uint64_t>(count) != stored->size()) {
        return failure(
            std::string("cannot read the update archive: its directory is inconsistent"));
    }
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const StoredName& as_stored = (*stored)[index];
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        // The name a path is made of: UTF-8 as stored, or code page 437 made UTF-8.
        const char* decoded = zip_get_name(archive.get(), index, 0);
        if (raw == nullptr || decoded == nullptr) {
            return failure("cannot read the update archive: " +
                           std::string(zip_strerror(archive.get())));
        }
        if (!same_entry(raw, as_stored.bytes)) {
            return failure(
                std::string("cannot read the update archive: its directory is inconsistent"));
        }
        // Judged again as libzip decoded it, since that is the name a path is made of (and a
        // path made of invalid UTF-8 would not convert on Windows).
        if (auto fault = written_name_fault(decoded)) {
            return failure("the update archive has an entry " + *fault + ": " +
                           printable_name(decoded));
        }
        // The name is copied because libzip owns the text. Each turn adds one name or returns, so
        // positions in `names` match libzip's indexes.
        names.emplace_back(decoded);
    }

    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const std::string& name = names[index];
        const EntryPath entry = entry_path(name);
        if (is_link(archive.get(), index)) {
            return failure("the update archive has a link: " + printable_name(name));
        }
        // Checked for each entry just before it is written, as the folder's contents change while
        // the loop runs.
        if (passes_through_link(folder, entry.relative)) {
            return failure("the update archive's entry leads through a link: " +
                           printable_name(name));
        }
        const fs::path target = folder / entry.relative;
        std::error_code fs_error;
        if (entry.directory) {
            fs::create_directories(target, fs_error);
            if (fs_error)
                return failure("cannot create " + platform::utf8(target) + ": " +
                               fs_error.message());
            continue;
        }
        // An archive need not list its directories, or may list them after the files in them, so
        // the parents are made here. One that already exists is no error.
        fs::create_directories(target.parent_path(), fs_error);
        if (fs_error)
            return failure("cannot create " + platform::utf8(target.parent_path()) + ": " +
                           fs_error.message());
        const fs::file_type existing = fs::symlink_status(target, fs_error).type();
        if (existing == fs::file_type::none) {
            return failure("cannot create " + platform::utf8(target) + ": " + fs_error.message());
        }
        // Opening the file would truncate the earlier one. Asking the disk instead of comparing
        // names also catches `Setup.exe` and `setup.exe` on a file system that ignores case.
        if (existing != fs::file_type::not_found) {
            return failure("the update archive has two entries named " + printable_name(name));
        }
        if (auto written = extract_entry(archive.get(), index, target, budget, over_budget);
            !written) {
            return written;
        }
    }
    return {};
}

// Only the top level of the folder is searched; an installer in a subfolder is not found.
std::expected<FoundInstaller, std::string> find_installer(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    // Advanced with increment(error): a range-for's ++ throws on a failure.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code type_error;
        if (entry->is_regular_file(type_error) && !entry->is_symlink(type_error)) {
            files.push_back(entry->path());
        }
    }
    if (error) return failure("cannot list " + platform::utf8(folder) + ": " + error.message());
    // Listing order varies between file systems, so sorting makes the choice repeatable. Name
    // order alone decides, not the format: `a.msi` is taken before `setup.exe`.
    std::ranges::sort(files, {},
                      [](const fs::path& path) { return platform::utf8(path.filename()); });
    for (const fs::path& file : files) {
        std::string extension = platform::utf8(file.extension());
        // Lowering only A to Z keeps the comparison independent of the locale, so `.EXE` matches
        // everywhere.
        std::ranges::transform(extension, extension.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (extension == ".exe") return FoundInstaller{file, PackageFormat::Nsis};
        if (extension == ".msi") return FoundInstaller{file, PackageFormat::Msi};
    }
    return failure("the update archive holds no .exe or .msi installer");
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    // symlink_status sees the link itself, so even a link whose destination does not exist counts
    // as taken and is not written through.
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
        return failure(platform::utf8(path) + " already exists");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return failure("cannot create " + platform::utf8(path));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // One test covers the opening write and the flush in close, since a stream's failure state
    // stays set.
    if (!out) return failure("cannot write " + platform::utf8(path));
    // Started directly on Linux, which needs the execute permission; Windows ignores it.
    fs::permissions(path, fs::perms::owner_all, error);
    if (error)
        return failure("cannot make " + platform::utf8(path) + " executable: " + error.message());
    return {};
}

}  // namespace kestrune::app::update
