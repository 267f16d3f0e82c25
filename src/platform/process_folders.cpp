#include "platform/process_folders.hpp"

#include <charconv>
#include <system_error>

namespace kestrune::platform {

namespace fs = std::filesystem;

std::string process_folder_prefix(std::string_view prefix, unsigned long process) {
    return std::string(prefix) + std::to_string(process) + "-";
}

std::optional<unsigned long> process_folder_owner(const fs::path& folder, std::string_view prefix) {
    const std::u8string name = folder.filename().u8string();
    const std::string text(name.begin(), name.end());
    if (!text.starts_with(prefix)) return std::nullopt;
    const char* const digits = text.data() + prefix.size();
    const char* const last = text.data() + text.size();
    unsigned long process = 0;
    const auto [end, error] = std::from_chars(digits, last, process);
    // The end == last test must precede *end, since a name may stop after the digits. With prefix
    // "app-", "app-4321-x" gives 4321, while "app-4321" and "app--x" give nothing.
    if (error != std::errc{} || end == digits || end == last || *end != '-') return std::nullopt;
    return process;
}

void sweep_process_folders(
    const fs::path& parent, std::string_view prefix,
    const std::function<void(const fs::path& folder, unsigned long owner)>& remove_if_abandoned) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        if (const auto owner = process_folder_owner(entry.path(), prefix)) {
            remove_if_abandoned(entry.path(), *owner);
        }
    }
}

}  // namespace kestrune::platform
