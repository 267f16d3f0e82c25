// Files and folders that a process keeps in a shared place while it uses them (a temporary file
// of a save, a socket's folder), told live or abandoned by a lock the owner holds on them for as
// long as it has them open. A process number says nothing across PID namespaces (containers and
// sandboxes sharing /tmp) or machines sharing a folder; a lock does.
#pragma once

#include <filesystem>

namespace kestrune::platform {

// Locks the open `fd` of what the caller has just created at `path`, for as long as the
// descriptor (or a duplicate of it) stays open; waits while a sweep is looking at it. False when
// `path` no longer names it: a sweep took it for abandoned before the lock was taken, and the
// caller makes another. On a file system without locks it holds nothing and answers true.
bool hold_while_open(int fd, const std::filesystem::path& path);

// Removes `path` when it is of `kind` (a regular file, or a folder with everything it holds),
// nobody holds it (hold_while_open) and no process `owner` runs here: builds before the lock held
// nothing, so one that still runs in this namespace keeps what it named for itself. Links are
// never followed; failures are ignored.
void remove_if_abandoned(const std::filesystem::path& path, std::filesystem::file_type kind,
                         unsigned long owner);

}  // namespace kestrune::platform
