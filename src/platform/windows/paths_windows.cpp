#include <windows.h>
// shlobj.h needs the types from windows.h first.
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "platform/save_leftovers.hpp"
#include "platform/windows/system_text.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// SHGetKnownFolderPath allocates with the COM task allocator.
struct CoTaskMemoryFree {
    void operator()(wchar_t* memory) const { CoTaskMemFree(memory); }
};
struct HandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleClose>;

// "<system message> (os error <code>)", e.g. "Access is denied. (os error 5)".
std::string os_error_text(DWORD code) {
    std::string result = windows::system_message(code);
    if (!result.empty()) result += ' ';
    return result + "(os error " + std::to_string(code) + ")";
}

std::unexpected<std::string> last_os_error() {
    return std::unexpected(os_error_text(GetLastError()));
}

// Readers and savers of one file in this user's session take turns on a named mutex while they
// hold its name. Windows will not rename over a name that another handle holds unless the rename
// has POSIX semantics, which Wine, FAT32 and systems before Windows 10 1607 refuse; there a
// launcher reading in a loop (two launchers open) would keep every save of the other out. The
// wait is bounded: a holder that hangs only brings back the save's retries.
class NameTurn {
  public:
    explicit NameTurn(const fs::path& path) {
        mutex_.reset(CreateMutexW(nullptr, FALSE, turn_name(path).c_str()));
        if (!mutex_) return;
        const DWORD waited = WaitForSingleObject(mutex_.get(), 2000);
        // An abandoned mutex (its holder died) is ours all the same.
        owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    NameTurn(const NameTurn&) = delete;
    NameTurn& operator=(const NameTurn&) = delete;
    ~NameTurn() {
        if (owned_) ReleaseMutex(mutex_.get());
    }

  private:
    // "Local\ar.kestrune.turno-<FNV-1a of the lower-case path>": a mutex name may not hold a
    // backslash, and the system compares paths without case.
    static std::wstring turn_name(const fs::path& path) {
        std::wstring folded = path.native();
        if (!folded.empty()) CharLowerBuffW(folded.data(), static_cast<DWORD>(folded.size()));
        std::uint64_t hash = 14695981039346656037ull;
        for (const wchar_t unit : folded) {
            hash = (hash ^ static_cast<std::uint16_t>(unit)) * 1099511628211ull;
        }
        wchar_t hex[17];
        for (int i = 15; i >= 0; --i, hash >>= 4)
            hex[i] = L"0123456789abcdef"[hash & 15];
        hex[16] = L'\0';
        return std::wstring(L"Local\\ar.kestrune.turno-") + hex;
    }

    UniqueHandle mutex_;
    bool owned_ = false;
};

// FileRenameInfoEx, which mingw-w64's header hides behind a version test that never holds.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

enum class RenameSemantics { posix, plain };

// Renames the open file over `target` through its handle. With POSIX semantics the name is
// replaced even while readers hold the old file open (they share deletion, and keep reading the
// old bytes): Windows 10 1607 and later on NTFS; false where the system or the file system
// refuses it (FAT32, older Windows, Wine). A plain rename fails while the target is open.
bool rename_open_file(HANDLE file, const fs::path& target, RenameSemantics semantics) {
    const std::wstring& name = target.native();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    // The structure ends in the name, stored in place with its terminating null.
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                  sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    const bool posix = semantics == RenameSemantics::posix;
    if (posix) {
        info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    } else {
        info->ReplaceIfExists = TRUE;
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));
    return SetFileInformationByHandle(file, posix ? kFileRenameInfoEx : FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

std::expected<fs::path, std::string> user_settings_folder(std::string_view identifier) {
    // The identifier is ASCII, so widening each character is its UTF-16 form.
    const std::wstring name(identifier.begin(), identifier.end());
    if (const auto root = detail::user_settings_root_override()) return *root / name;
    wchar_t* raw = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    // Freed whether or not the call succeeded, as the documentation asks.
    const std::unique_ptr<wchar_t, CoTaskMemoryFree> folder(raw);
    if (FAILED(result) || folder == nullptr) return std::unexpected(std::string("unknown path"));
    return fs::path(folder.get()) / name;
}

std::expected<std::string, std::string> read_file_contents(const fs::path& path,
                                                           std::size_t max_bytes) {
    // Shared for deletion too, so that a save can rename its new file over this one while it
    // is read (the reader keeps the old file). Opening can still meet a rename under way for a
    // moment: that is a sharing or access error worth a few retries, unlike a missing file.
    const NameTurn turn(path);
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (int attempt = 0;; ++attempt) {
        raw = CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!busy || attempt == 20) return std::unexpected(os_error_text(error));
        Sleep(1);
    }
    UniqueHandle file(raw);
    // A pipe or a device could keep the reader waiting: only a file on disk is read.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(std::string("not a regular file"));
    }
    std::string content;
    char buffer[16 * 1024];
    while (true) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) return last_os_error();
        if (got == 0) return content;
        content.append(buffer, got);
        if (content.size() > max_bytes) {
            return std::unexpected("the file is larger than " + std::to_string(max_bytes) +
                                   " bytes");
        }
    }
}

std::expected<void, std::string> replace_file_contents(const fs::path& path,
                                                       std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    // A save keeps its temporary file open, sharing nothing, from its creation to the rename:
    // deleting it fails while that handle is open, whichever process (or machine) holds it, so
    // only the files of saves that ended without cleaning up go. The process id in the name only
    // keeps two savers' names apart.
    sweep_save_leftovers(
        path, [](const fs::path& leftover, unsigned long) { DeleteFileW(leftover.c_str()); });
    fs::path temporary = path;
    temporary +=
        L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    // CREATE_NEW: never write into a file that is already there. DELETE access lets the file be
    // renamed through its handle.
    const HANDLE raw = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return last_os_error();
    UniqueHandle file(raw);
    const auto fail = [&](std::unexpected<std::string> error) {
        file.reset();
        DeleteFileW(temporary.c_str());
        return error;
    };

    std::string_view rest = bytes;
    while (!rest.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr)) {
            return fail(last_os_error());
        }
        if (written == 0) return fail(std::unexpected(std::string("failed to write whole buffer")));
        rest.remove_prefix(written);
    }
    // Data on disk before the rename, so a power cut cannot leave an empty settings file.
    if (!FlushFileBuffers(file.get())) return fail(last_os_error());
    const NameTurn turn(path);
    if (rename_open_file(file.get(), path, RenameSemantics::posix)) {
        file.reset();
        return {};
    }
    // Without POSIX semantics a name that is open elsewhere cannot be replaced until it is
    // closed, whatever sharing the opener granted (Windows keeps a deleted open file's name): a
    // reader holds it for a moment, so retry for up to a second before reporting the error. The
    // handle stays open meanwhile, so that no sweep takes the file for a leftover.
    const ULONGLONG deadline = GetTickCount64() + 1000;
    while (true) {
        if (rename_open_file(file.get(), path, RenameSemantics::plain)) {
            file.reset();
            return {};
        }
        const DWORD error = GetLastError();
        const bool shared = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!shared || GetTickCount64() >= deadline) {
            return fail(std::unexpected(os_error_text(error)));
        }
        Sleep(2);
    }
}

}  // namespace kestrune::platform
