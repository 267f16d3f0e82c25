// URL patterns against addresses: the input is a pattern, a line feed, then an address. Whatever
// the input, compiling and matching end; a compiled pattern matches an address the same way
// whether given as text or parsed, and the permission table's own patterns judge the address
// without failing.
#include "url/url_pattern.hpp"

#include <cstddef>
#include <string_view>

#include "fuzz_check.hpp"
#include "url/url.hpp"

namespace {

using kestrune::url::Url;
using kestrune::url::UrlPattern;

// Patterns of the shapes the launcher's permission table and navigation rules use.
constexpr std::string_view kFixed[] = {
    "https://juego.kestrune.ar/*",
    "https://juego.kestrune.ar:*/*",
    "kestrune://localhost/*",
    "https://*.kestrune.ar/*",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view pattern_text = input.substr(0, split);
    const std::string_view address =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const auto parsed = Url::parse(address);
    for (const std::string_view fixed : kFixed) {
        const auto pattern = UrlPattern::compile(fixed);
        if (!pattern) kestrune::fuzz::fail("a fixed pattern does not compile", fixed);
        const bool as_text = pattern->matches(address);
        if (parsed && as_text != pattern->matches(*parsed)) {
            kestrune::fuzz::fail("a pattern matches text and URL differently", input);
        }
    }
    if (const auto pattern = UrlPattern::compile(pattern_text)) {
        const bool as_text = pattern->matches(address);
        if (parsed && as_text != pattern->matches(*parsed)) {
            kestrune::fuzz::fail("a pattern matches text and URL differently", input);
        }
    }
    return 0;
}
