#include "platform/machine_identity.hpp"

#include <fstream>
#include <string_view>

namespace kestrune::platform {
namespace {

// A machine-id is 33 bytes; anything far larger is not one.
constexpr std::size_t kMaxIdentifierFileBytes = 4096;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<std::string> machine_identifier_in_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxIdentifierFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxIdentifierFileBytes) return std::nullopt;
    const std::string_view identifier = trimmed(text);
    if (identifier.empty() || identifier == "uninitialized") return std::nullopt;
    return std::string(identifier);
}

}  // namespace kestrune::platform
