// Shared by the update tests: a scratch folder, a minisign key pair made by the real minisign
// tool, and signatures it makes, in the base64 form the manifest carries.
#pragma once

#include <sodium.h>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/temporary_folder.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace kestrune::testing::update {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Runs a program with its arguments (no shell), its output discarded; true when it exits 0.
inline bool run_quietly(const std::vector<std::string>& command) {
#ifdef _WIN32
    // The Windows tests run under Wine, which starts the Linux program through its Unix path;
    // the files it is given are named by their Unix paths too (Wine's own conversion).
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return false;
    std::vector<std::string> parts = command;
    if (parts[0] == "minisign") parts[0] = "Z:/usr/bin/minisign";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].size() < 3 || parts[i][1] != ':') continue;
        const std::wstring wide(parts[i].begin(), parts[i].end());
        char* converted = unix_name(wide.c_str());
        if (converted == nullptr) return false;
        parts[i] = converted;
        HeapFree(GetProcessHeap(), 0, converted);
    }
    std::vector<const char*> argv;
    for (const std::string& part : parts)
        argv.push_back(part.c_str());
    argv.push_back(nullptr);
    return _spawnv(_P_WAIT, argv[0], argv.data()) == 0;
#else
    std::vector<char*> argv;
    for (const std::string& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// A folder of its own in the temporary folder, removed with everything in it.
using ScratchFolder = TemporaryFolder;

enum class Mode { Prehashed, Legacy };

// A key pair made by `minisign -G` (no password), and signatures made by `minisign -S`.
class MinisignKey {
  public:
    MinisignKey() {
        if (!run_quietly({"minisign", "-G", "-W", "-p", (folder_.path() / "key.pub").string(), "-s",
                          (folder_.path() / "key.key").string()})) {
            std::fprintf(stderr, "update tests: minisign -G failed (is minisign installed?)\n");
            std::abort();
        }
    }

    // What the configuration holds: base64 of the public key file.
    std::string public_key() const { return base64(read_file(folder_.path() / "key.pub")); }
    std::filesystem::path public_key_file() const { return folder_.path() / "key.pub"; }

    // What the manifest holds: base64 of the signature file for `package`.
    std::string sign(std::string_view package, std::string_view trusted_comment,
                     Mode mode = Mode::Prehashed) const {
        const auto file = folder_.path() / ("package-" + std::to_string(++count_));
        write_file(file, package);
        std::vector<std::string> command{
            "minisign", "-S",          "-s", (folder_.path() / "key.key").string(),
            "-m",       file.string(), "-t", std::string(trusted_comment)};
        if (mode == Mode::Legacy) command.emplace_back("-l");
        if (!run_quietly(command)) {
            std::fprintf(stderr, "update tests: minisign -S failed\n");
            std::abort();
        }
        return base64(read_file(file.string() + ".minisig"));
    }

  private:
    ScratchFolder folder_;
    mutable int count_ = 0;
};

}  // namespace kestrune::testing::update
