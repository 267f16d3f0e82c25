/*
 * Recognises a save's temporary files by name alone and hands each one found beside the target to
 * the callback, which alone decides on removal.
 */
#include "platform/save_leftovers.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace kestrune::platform {

namespace fs = std::filesystem;

std::optional<unsigned long> save_leftover_owner(const fs::path& file, const fs::path& target) {
    const std::u8string name = file.filename().u8string();
    const std::u8string prefix = target.filename().u8string() + u8".tmp-";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string rest(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end());
    unsigned long process = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), process);
    // For target "a.json", the name "a.json.tmp-12-3" leaves "12-3": process becomes 12 and end
    // points at the '-'. When digits fill the rest, *end reads the string's terminating null, so
    // the name is refused.
    if (error != std::errc{} || end == rest.data() || *end != '-') return std::nullopt;
    for (const char* digit = end + 1; digit != rest.data() + rest.size(); ++digit) {
        if (*digit < '0' || *digit > '9') return std::nullopt;
    }
    if (end + 1 == rest.data() + rest.size()) return std::nullopt;
    return process;
}

void sweep_save_leftovers(
    const fs::path& target,
    const std::function<void(const fs::path& file, unsigned long owner)>& remove_if_abandoned) {
    std::error_code error;
    // A folder that cannot be opened sets error and gives an empty range, so nothing is offered.
    for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
        if (const auto owner = save_leftover_owner(entry.path(), target)) {
            remove_if_abandoned(entry.path(), *owner);
        }
    }
}

}  // namespace kestrune::platform
