// Shared by the update tests: a scratch folder, ZIP archives made by libzip, a minisign key pair
// made by the real minisign tool, and signatures it makes, in the base64 form the manifest
// carries.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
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

#ifndef _WIN32
// Runs a program with its arguments (no shell), its output discarded; true when it exits 0.
inline bool run_quietly(const std::vector<std::string>& command) {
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
}

#endif

struct ZipEntry {
    std::string name;
    std::string data;
    enum Kind { File, Directory, Link } kind = File;
};

// A ZIP archive made by libzip in memory; a link's data is its target.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(memory);
    zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const ZipEntry& entry : entries) {
        if (entry.kind == ZipEntry::Directory) {
            EXPECT_GE(zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
            continue;
        }
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        if (entry.kind == ZipEntry::Link) {
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, zip_uint32_t{0120777} << 16);
        }
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::string bytes;
    zip_source_open(memory);
    char buffer[4096];
    for (zip_int64_t read; (read = zip_source_read(memory, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(read));
    zip_source_close(memory);
    zip_source_free(memory);
    zip_error_fini(&error);
    return bytes;
}

// A folder of its own in the temporary folder, removed with everything in it.
using ScratchFolder = TemporaryFolder;

enum class Mode { Prehashed, Legacy };

// A key pair and signatures in minisign's formats, made in this process with libsodium. The
// Windows tests use it: under Wine a Windows process can start the Linux minisign but not wait
// for it. The Linux tests check its signatures with the real `minisign -V`.
class InProcessMinisignKey {
  public:
    InProcessMinisignKey() {
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The public key file: algorithm "Ed", key id, public key.
    std::string public_key_file_text() const {
        return "untrusted comment: minisign public key\n" +
               base64("Ed" + bytes(key_id_) + bytes(public_)) + "\n";
    }
    std::string public_key() const { return base64(public_key_file_text()); }

    // The signature file for `package`: "ED" signs its BLAKE2b-512 hash, "Ed" the bytes; the
    // global signature covers the signature and the trusted comment.
    std::string signature_file_text(std::string_view package, std::string_view trusted_comment,
                                    Mode mode = Mode::Prehashed) const {
        std::string message(package);
        if (mode == Mode::Prehashed) {
            message.assign(crypto_generichash_BYTES_MAX, '\0');
            crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                               reinterpret_cast<const unsigned char*>(package.data()),
                               package.size(), nullptr, 0);
        }
        const std::string signature = sign_bytes(message);
        const std::string global = sign_bytes(signature + std::string(trusted_comment));
        return "untrusted comment: signature from the tests\n" +
               base64((mode == Mode::Prehashed ? "ED" : "Ed") + bytes(key_id_) + signature) +
               "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
    }
    std::string sign(std::string_view package, std::string_view trusted_comment,
                     Mode mode = Mode::Prehashed) const {
        return base64(signature_file_text(package, trusted_comment, mode));
    }

  private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& data) {
        return std::string(reinterpret_cast<const char*>(data.data()), N);
    }
    std::string sign_bytes(std::string_view message) const {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_.data());
        return signature;
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> key_id_{};
};

#ifdef _WIN32
using MinisignKey = InProcessMinisignKey;
#else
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
#endif

}  // namespace kestrune::testing::update
