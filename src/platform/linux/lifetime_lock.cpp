#include "platform/linux/lifetime_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

bool names(const fs::path& path, const struct stat& opened) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

}  // namespace

bool hold_while_open(int fd, const fs::path& path) {
    // flock, not a process-owned fcntl lock: it belongs to the open file, so a second descriptor
    // that this process opens on the same file (its own sweep) does not see it as its own.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return true;  // nothing to hold; sweeps cannot lock it either
    }
    struct stat opened {};
    return ::fstat(fd, &opened) == 0 && names(path, opened);
}

void remove_if_abandoned(const fs::path& path, fs::file_type kind, unsigned long owner) {
    // EPERM: it runs, as another user.
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) return;
    // O_NONBLOCK: a FIFO named like ours must not keep the sweep waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat opened {};
    const bool of_kind = ::fstat(fd, &opened) == 0 &&
                         ((kind == fs::file_type::regular && S_ISREG(opened.st_mode)) ||
                          (kind == fs::file_type::directory && S_ISDIR(opened.st_mode)));
    // Removed while the lock is held, and only if the name still leads to what was locked: an
    // owner that locks it after this sees its name gone and makes another.
    if (of_kind && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && names(path, opened)) {
        std::error_code ignored;
        if (kind == fs::file_type::directory) {
            fs::remove_all(path, ignored);
        } else {
            ::unlink(path.c_str());
        }
    }
    ::close(fd);
}

}  // namespace kestrune::platform
