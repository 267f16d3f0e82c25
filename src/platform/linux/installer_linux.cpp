#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/installer.hpp"

extern char** environ;

namespace kestrune::platform {
namespace {

std::string system_text(int error, const std::string& what) {
    return what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool ready = false;
    SpawnAttributes() { ready = posix_spawnattr_init(&attributes) == 0; }
    ~SpawnAttributes() {
        if (ready) posix_spawnattr_destroy(&attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// madvise over the whole pages inside [data, data + size).
void advise_whole_pages(char* data, std::size_t size, int advice) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void prefer_large_pages(char* data, std::size_t size) {
    // Transparent huge pages serve the 2 MiB-aligned parts of the range when the system allows
    // them on request; otherwise the call changes nothing.
    advise_whole_pages(data, size, MADV_HUGEPAGE);
}

void commit_memory(char* data, std::size_t size) {
    // MADV_POPULATE_WRITE (Linux 5.14) faults the pages in as if written; older kernels refuse
    // it, which changes nothing.
    advise_whole_pages(data, size, MADV_POPULATE_WRITE);
}

std::expected<bool, std::string> create_private_folder(const std::filesystem::path& path) {
    // Made with its final mode, so that it is never open to others for a moment.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(system_text(errno, "cannot create " + path.string()));
}

std::vector<std::string> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    bool program = true;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        std::string argument = all.substr(start, end - start);
        if (!program) arguments.push_back(std::move(argument));
        program = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

std::expected<void, std::string> start_installer(const std::string& program,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string&) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (!attributes.ready) return std::unexpected(std::string("cannot prepare to start a program"));
    // A session of its own: the installer goes on when the launcher and its terminal are gone.
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    // glibc reports a failed exec here, not in a child that exits with 127.
    const int error =
        posix_spawn(&child, program.c_str(), nullptr, &attributes.attributes, argv.data(), environ);
    if (error != 0) return std::unexpected(system_text(error, "cannot start " + program));
    return {};
}

}  // namespace kestrune::platform
