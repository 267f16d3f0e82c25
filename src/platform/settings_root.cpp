/*
 * Holds one optional settings root for the whole process, with a mutex around each read and write.
 */
#include <mutex>
#include <utility>

#include "platform/paths.hpp"

namespace kestrune::platform {
namespace {

std::mutex root_mutex;
std::optional<std::filesystem::path> root_override;

}  // namespace

void override_user_settings_root(std::filesystem::path root) {
    const std::lock_guard lock(root_mutex);
    if (root.empty()) {
        root_override.reset();
    } else {
        root_override = std::move(root);
    }
}

std::optional<std::filesystem::path> detail::user_settings_root_override() {
    const std::lock_guard lock(root_mutex);
    // The copy is made under the lock, so the caller can use it after a later override.
    return root_override;
}

}  // namespace kestrune::platform
