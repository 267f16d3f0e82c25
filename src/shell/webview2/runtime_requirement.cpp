/*
 * Decides whether the installed WebView2 runtime can be used: runtime_of() asks the loader for a
 * version string and version_older() compares it with the minimum, number by number.
 */
#include "shell/webview2/runtime_requirement.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "shell/webview2/webview2_loader.hpp"

namespace kestrune::shell::webview2 {
namespace {

// The leading dotted numbers of `version`: "144.0.3719.77 beta" gives 144, 0, 3719, 77.
std::vector<std::uint64_t> numbers_of(std::string_view version) {
    std::vector<std::uint64_t> numbers;
    const char* at = version.data();
    const char* end = version.data() + version.size();
    while (at < end) {
        std::uint64_t number = 0;
        const auto [next, error] = std::from_chars(at, end, number);
        // Text without a digit, or a number too large for 64 bits, ends the list; the numbers read
        // so far are kept.
        if (error != std::errc()) break;
        numbers.push_back(number);
        if (next == end || *next != '.') break;
        at = next + 1;
    }
    return numbers;
}

}  // namespace

std::string minimum_runtime_version() {
    return std::string(kMinimumRuntimeVersion);
}

// Numbers are compared from left to right, not as text, so 99 is older than 122. Padding with
// zeros makes "122.0" equal to "122", while "122" is older than "122.0.2365.46" because 0 is less
// than 2365.
bool version_older(std::string_view version, std::string_view minimum) {
    std::vector<std::uint64_t> have = numbers_of(version);
    std::vector<std::uint64_t> need = numbers_of(minimum);
    const std::size_t length = std::max(have.size(), need.size());
    have.resize(length);
    need.resize(length);
    return have < need;
}

Runtime runtime_of(const Loader& loader) {
    auto version = loader.runtime_version();
    if (!version) return {RuntimeState::Missing, {}, version.error()};
    if (const std::string minimum = minimum_runtime_version(); version_older(*version, minimum)) {
        return {RuntimeState::TooOld, *version,
                "the WebView2 runtime is too old: " + *version + " is installed, and " + minimum +
                    " or newer is needed"};
    }
    return {RuntimeState::Usable, *version, {}};
}

Runtime installed_runtime(const std::filesystem::path& loader_folder) {
    auto loader = Loader::load(loader_folder);
    // The version stays empty here although the state is Usable.
    if (!loader) return {RuntimeState::Usable, {}, {}};
    return runtime_of(*loader);
}

}  // namespace kestrune::shell::webview2
