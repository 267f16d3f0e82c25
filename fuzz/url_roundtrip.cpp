// Parse, serialize, re-parse: whatever parses must serialize to a string that parses back to
// the same serialization, with and without a base.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

using kestrune::url::Url;

// Input that does not parse is a pass; only what the parser accepts is held to the property.
void check_round_trip(std::string_view input, const Url* base) {
    auto first = Url::parse(input, base);
    if (!first) return;
    const std::string href = first->href();
    // No base here: a serialization must stand alone, so "../x" read against http_base has to come
    // back as a full address ending in "/a/x".
    auto second = Url::parse(href);
    if (!second || second->href() != href) {
        std::fprintf(stderr, "unstable serialization\n  input: %.*s\n  href:  %s\n  again: %s\n",
                     static_cast<int>(input.size()), input.data(), href.c_str(),
                     second ? second->href().c_str() : second.error().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The bases are parsed once, on the first input, and dereferenced unchecked, so each literal
    // must parse.
    static const Url http_base = *Url::parse("https://user:pw@example.org:8080/a/b/c?q#f");
    static const Url file_base = *Url::parse("file:///C:/dir/file");
    // With no slash after the scheme the path is opaque, so relative paths cannot resolve against
    // it, though a lone fragment can.
    static const Url opaque_base = *Url::parse("sc:opaque?q#f");
    check_round_trip(input, nullptr);
    check_round_trip(input, &http_base);
    check_round_trip(input, &file_base);
    check_round_trip(input, &opaque_base);
    return 0;
}
