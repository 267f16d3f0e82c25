// A settings folder of the test's own, on every platform: a new temporary folder that the
// launcher's settings go to while the object lives, removed with everything in it afterwards.
#pragma once

#include <filesystem>

#include "platform/paths.hpp"
#include "support/temporary_folder.hpp"

namespace kestrune::testing {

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
