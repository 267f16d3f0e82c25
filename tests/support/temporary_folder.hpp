// A folder of a test's own in the system's temporary folder, on every platform.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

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

}  // namespace kestrune::testing
