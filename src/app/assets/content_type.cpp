#include "app/assets/content_type.hpp"

#include <array>
#include <optional>
#include <string>

#include "url/ascii.hpp"

namespace kestrune::app::assets {
namespace {

using url::to_ascii_lower;

struct Named {
    std::string_view extension;
    std::string_view type;
};

// Text kinds: their bytes carry no reliable signature, so the extension alone decides.
constexpr std::array kTextKinds{
    Named{"css", "text/css"},          Named{"less", "text/css"},
    Named{"sass", "text/css"},         Named{"styl", "text/css"},
    Named{"csv", "text/csv"},          Named{"html", "text/html"},
    Named{"js", "text/javascript"},    Named{"mjs", "text/javascript"},
    Named{"json", "application/json"}, Named{"jsonld", "application/ld+json"},
    Named{"svg", "image/svg+xml"},     Named{"txt", "text/plain"},
};

// When no signature matched.
constexpr std::array kFallbacks{
    Named{"bin", "application/octet-stream"},
    Named{"ico", "image/vnd.microsoft.icon"},
    Named{"mp4", "video/mp4"},
    Named{"rtf", "application/rtf"},
};

// A signature: `pattern` at `offset`, where '?' in `mask` accepts any byte.
struct Signature {
    std::size_t offset;
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match
    std::string_view type;
};

using namespace std::string_view_literals;

// Checked in this order; the first match wins unless it names text/plain. The byte-order marks
// say only "some text", so they give way to the extension fallbacks.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Signature{0, "GIF87a"sv, {}, "image/gif"},
    Signature{0, "GIF89a"sv, {}, "image/gif"},
    Signature{0, "RIFF????WEBP"sv, "xxxx????xxxx"sv, "image/webp"},
    Signature{0, "RIFF????WAVE"sv, "xxxx????xxxx"sv, "audio/wav"},
    Signature{0, "RIFF????AVI "sv, "xxxx????xxxx"sv, "video/x-msvideo"},
    Signature{0, "\x00\x00\x01\x00"sv, {}, "image/vnd.microsoft.icon"},
    Signature{4, "ftypavif"sv, {}, "image/avif"},
    Signature{4, "ftyp"sv, {}, "video/mp4"},
    Signature{0, "wOFF"sv, {}, "application/font-woff"},
    Signature{0, "wOF2"sv, {}, "application/font-woff"},
    Signature{0, "OTTO"sv, {}, "font/otf"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, {}, "font/ttf"},
    Signature{0, "%PDF-"sv, {}, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, {}, "application/zip"},
    Signature{0, "\x1F\x8B\x08"sv, {}, "application/gzip"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, {}, "application/x-7z-compressed"},
    Signature{0,
              "\x00"
              "asm"sv,
              {},
              "application/wasm"},
    Signature{0, "OggS"sv, {}, "audio/ogg"},
    Signature{0, "ID3"sv, {}, "audio/mpeg"},
    Signature{0, "fLaC"sv, {}, "audio/flac"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Signature{0, "{\\rtf"sv, {}, "application/rtf"},
    Signature{0, "<?xml"sv, {}, "text/xml"},
    Signature{0, "\xEF\xBB\xBF"sv, {}, "text/plain"},
    Signature{0, "\xFE\xFF"sv, {}, "text/plain"},
    Signature{0, "\xFF\xFE"sv, {}, "text/plain"},
};

// Starts of an HTML document, compared without regard to ASCII case after leading white space
// and followed by a space or ">".
constexpr std::array kHtmlStarts{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

bool matches(const Signature& signature, std::string_view bytes) {
    if (bytes.size() < signature.offset + signature.pattern.size()) return false;
    for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
        if (!signature.mask.empty() && signature.mask[i] == '?') continue;
        if (bytes[signature.offset + i] != signature.pattern[i]) return false;
    }
    return true;
}

bool looks_like_html(std::string_view bytes) {
    std::size_t start = bytes.find_first_not_of("\t\n\f\r "sv);
    if (start == std::string_view::npos) return false;
    std::string_view text = bytes.substr(start);
    for (std::string_view html_start : kHtmlStarts) {
        if (text.size() <= html_start.size()) continue;
        if (!url::equals_ascii_case_insensitive(text.substr(0, html_start.size()), html_start))
            continue;
        char next = text[html_start.size()];
        if (next == ' ' || next == '>') return true;
    }
    return false;
}

std::optional<std::string_view> sniff(std::string_view bytes) {
    for (const auto& signature : kSignatures) {
        if (matches(signature, bytes) && signature.type != "text/plain") return signature.type;
    }
    if (looks_like_html(bytes)) return "text/html";
    return std::nullopt;
}

template <std::size_t N>
std::optional<std::string_view> find_named(const std::array<Named, N>& table,
                                           std::string_view extension) {
    for (const auto& named : table) {
        if (named.extension == extension) return named.type;
    }
    return std::nullopt;
}

}  // namespace

std::string_view content_type(std::string_view requested_path, std::string_view bytes) {
    // 1. The text after the last ".", or the whole path (npos + 1 is 0); lower-cased, ASCII only.
    std::string extension(requested_path.substr(requested_path.rfind('.') + 1));
    for (char& c : extension)
        c = to_ascii_lower(c);
    // 2. Text kinds by extension alone.
    if (auto type = find_named(kTextKinds, extension)) return *type;
    // 3. Signatures.
    if (auto type = sniff(bytes)) return *type;
    // 4. Fallbacks: anything unnamed is taken for a page.
    if (auto type = find_named(kFallbacks, extension)) return *type;
    return "text/html";
}

}  // namespace kestrune::app::assets
