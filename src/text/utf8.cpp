/*
 * Splits byte strings into UTF-8 sequences and rebuilds them for validation, lossy decoding and
 * display. One scanner, sequence_at, decides what is well-formed; validation stops at its first
 * ill-formed result, while decoding replaces each one and carries on. The display path decodes
 * first, so its own loop can read lead and continuation bytes without checking them again.
 * Shortening to a code point count works apart from the scanner and looks only at which bytes are
 * continuations.
 */
#include "text/utf8.hpp"

namespace kestrune::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The sequence that starts at `at` (Unicode table 3-7: no overlong forms, no surrogates,
// nothing past U+10FFFF): its length when well-formed, otherwise the length of its maximal
// ill-formed subpart (at least one byte).
struct Sequence {
    std::size_t length = 1;
    bool well_formed = false;
};

// Needs `at` < bytes.size(). The length returned is at least 1, so a caller that adds it to its
// index always advances.
Sequence sequence_at(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte has a narrowed range: E0 and F0 raise the lower bound to shut out
        // overlong forms, ED drops the upper bound to shut out surrogates, and F4 does so to stay
        // within U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each counts as
        // an ill-formed one of length 1.
        return {};
    }
    std::size_t seen = 1;
    while (seen < length && at + seen < bytes.size()) {
        const unsigned char next = byte(at + seen);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
        ++seen;
    }
    // Input that ends early also lands here: E2 82 at the end gives {2, false}, hence a single
    // U+FFFD.
    return {seen, seen == length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = sequence_at(text, i);
        if (!sequence.well_formed) return false;
        i += sequence.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequence_at(bytes, i);
        if (sequence.well_formed) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            out += kReplacement;  // the byte that broke the sequence starts the next one
        }
        i += sequence.length;
    }
    return out;
}

std::string printable(std::string_view text, Quoting quoting) {
    const std::string valid = decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    // Writes exactly four hex digits, enough because every point passed in is below U+10000.
    const auto escape = [&](char32_t point) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHex[(point >> shift) & 0xF];
    };
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        if (lead < 0x80) {
            const char c = valid[i++];
            if (quoting == Quoting::json && (c == '"' || c == '\\')) {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\b') {
                out += "\\b";
            } else if (c == '\f') {
                out += "\\f";
            } else if (lead < 0x20 || lead == 0x7F) {
                escape(lead);
            } else {
                out += c;
            }
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        char32_t point = lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        const bool hidden = (point >= 0x80 && point <= 0x9F) || point == 0x061C ||
                            point == 0x200E || point == 0x200F ||
                            (point >= 0x2028 && point <= 0x202E) ||
                            (point >= 0x2066 && point <= 0x2069);
        if (hidden) {
            escape(point);
        } else {
            out.append(valid, i, length);
        }
        i += length;
    }
    return out;
}

std::string cut_to_code_points(std::string text, std::size_t max_code_points) {
    constexpr std::string_view kEllipsis = "\u2026";
    const auto starts_code_point = [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    };
    std::size_t count = 0;
    std::size_t keep = 0;  // bytes of the first max_code_points - 1 code points
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!starts_code_point(text[i])) continue;
        // Remembers where the last allowed code point starts, since the ellipsis takes its place
        // if one more follows. With a maximum of 3, "abcd" sets keep to 2 and becomes "ab…", while
        // "abc" returns unchanged.
        if (count == max_code_points - 1) keep = i;
        if (++count > max_code_points) {
            text.resize(keep);
            text += kEllipsis;
            return text;
        }
    }
    return text;
}

}  // namespace kestrune::text
