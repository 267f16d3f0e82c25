// A settings folder of the test's own, on every platform: a new temporary folder that the
// launcher's settings go to while the object lives, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/paths.hpp"

namespace kestrune::testing {

// A new, empty folder in the system's temporary folder, removed with its contents when it goes.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix = "kestrune-test-") {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        do {
            path_ = base / (prefix + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The settings root is `root()`; the settings folder is root() / identifier, which does not
// exist until a save makes it.
class ScopedSettingsRoot {
  public:
    ScopedSettingsRoot() { platform::override_user_settings_root(root()); }
    ScopedSettingsRoot(const ScopedSettingsRoot&) = delete;
    ScopedSettingsRoot& operator=(const ScopedSettingsRoot&) = delete;
    ~ScopedSettingsRoot() { platform::override_user_settings_root({}); }

    std::filesystem::path root() const { return folder_.path() / "config"; }
    std::filesystem::path settings_file() const {
        return root() / "ar.kestrune.launcher" / "ajustes.json";
    }

  private:
    TemporaryFolder folder_;
};

}  // namespace kestrune::testing
