#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/linux/lifetime_lock.hpp"
#include "platform/paths.hpp"
#include "platform/save_leftovers.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Owns a file descriptor. close() is offered separately because some file systems (NFS) only
// report a failed write when the file is closed.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    // Closes now; returns 0 or -1 with errno set. The descriptor is released either way.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// Removes the file at `path` when it goes out of scope, unless it has been kept.
class RemoveUnlessKept {
  public:
    explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    ~RemoveUnlessKept() {
        if (!kept_) ::unlink(path_.c_str());
    }

    void keep() noexcept { kept_ = true; }

  private:
    fs::path path_;
    bool kept_ = false;
};

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::unexpected<std::string> last_os_error() {
    return std::unexpected(os_error_text(errno));
}

// An absolute path from the environment, or nothing: a relative XDG_CONFIG_HOME is to be
// ignored, and a relative HOME would put the settings wherever the launcher was started.
std::optional<fs::path> absolute_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

std::expected<fs::path, std::string> user_settings_folder(std::string_view identifier) {
    if (const auto root = detail::user_settings_root_override()) return *root / identifier;
    if (const auto config_home = absolute_from_environment("XDG_CONFIG_HOME")) {
        return *config_home / identifier;
    }
    if (const auto home = absolute_from_environment("HOME")) {
        return *home / ".config" / identifier;
    }
    return std::unexpected(std::string("unknown path"));
}

std::expected<std::string, std::string> read_file_contents(const fs::path& path,
                                                           std::size_t max_bytes) {
    // A rename over the file never disturbs a reader: it keeps the file it opened. O_NONBLOCK:
    // opening a FIFO waits for a writer otherwise; anything but a regular file is refused.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return last_os_error();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return last_os_error();
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string content;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > max_bytes) {
            return std::unexpected("the file is larger than " + std::to_string(max_bytes) +
                                   " bytes");
        }
    }
}

std::expected<void, std::string> replace_file_contents(const fs::path& path,
                                                       std::string_view bytes) {
    // The process id and a counter keep two saves, in this process or another, apart; O_EXCL
    // makes sure a leftover of an earlier run with the same id is never written into. The save
    // holds a lock on its temporary file from its creation to the rename, which is what tells a
    // sweep that the file is still in use (a process id cannot: another PID namespace sharing the
    // folder sees no such process).
    static std::atomic<unsigned long> counter{0};
    sweep_save_leftovers(path, [](const fs::path& leftover, unsigned long owner) {
        remove_if_abandoned(leftover, fs::file_type::regular, owner);
    });
    fs::path temporary;
    std::optional<UniqueFd> opened;
    for (int attempt = 0; !opened; ++attempt) {
        temporary = path;
        temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if ((errno == EEXIST && attempt < 100) || errno == EINTR) continue;
            return last_os_error();
        }
        UniqueFd candidate(fd);
        // Not held: another launcher's sweep removed it before the lock was taken.
        if (hold_while_open(candidate.get(), temporary)) {
            opened.emplace(std::move(candidate));
        } else if (attempt >= 100) {
            return std::unexpected(std::string("the temporary file was removed while saving"));
        }
    }
    UniqueFd& file = *opened;
    // The lock belongs to the open file, not to this descriptor: a duplicate keeps it over the
    // close below (which some file systems need to report a failed write) until the rename.
    UniqueFd lock(::dup(file.get()));
    RemoveUnlessKept cleanup(temporary);

    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Without this a power cut soon after the rename can leave an empty file on some file
    // systems: the rename reaches the disk before the data does.
    if (::fsync(file.get()) != 0) return last_os_error();
    if (file.close() != 0) return last_os_error();
    if (::rename(temporary.c_str(), path.c_str()) != 0) return last_os_error();
    cleanup.keep();
    return {};
}

}  // namespace kestrune::platform
