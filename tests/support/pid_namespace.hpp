// Running a piece of a test as another launcher would run in a container or a sandbox: in a PID
// namespace of its own, where none of this machine's other process numbers exist.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace kestrune::testing {

// Runs `body` in a child process that is process 1 of a new PID namespace (sharing everything
// else) and gives its exit status; nothing when this system lets no namespace be made (not root,
// or a sandbox that forbids it).
inline std::optional<int> run_in_new_pid_namespace(const std::function<int()>& body) {
    constexpr int kNoNamespace = 125;
    const pid_t outer = fork();
    if (outer < 0) return std::nullopt;
    if (outer == 0) {
        // Only the children made after unshare are in the new namespace.
        if (unshare(CLONE_NEWPID) != 0) _exit(kNoNamespace);
        const pid_t inner = fork();
        if (inner < 0) _exit(kNoNamespace);
        if (inner == 0) _exit(body());
        int status = 0;
        if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(126);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    if (waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return 126;
    if (WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace kestrune::testing
