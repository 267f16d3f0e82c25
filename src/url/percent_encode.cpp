/*
 * Decides which bytes a URL part must escape, writes those as %XX, and turns such triplets back
 * into bytes. The query, path and userinfo tests build on one another, so adding a byte to one
 * also widens the sets based on it. in_encode_set picks the test, the single-byte append relies on
 * its answer, and the string append feeds that one byte at a time. Decoding doesn't depend on the
 * sets.
 */
#include "url/percent_encode.hpp"

#include "url/ascii.hpp"

namespace kestrune::url {

namespace {

bool in_c0_control_set(unsigned char c) {
    return c <= 0x1F || c > 0x7E;
}

bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
    switch (set) {
        case EncodeSet::C0Control:
            return in_c0_control_set(c);
        // Built on the control set, not the query set, because '#' stays literal here while '`' is
        // encoded.
        case EncodeSet::Fragment:
            return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return in_query_set(c);
        case EncodeSet::SpecialQuery:
            return in_query_set(c) || c == '\'';
        case EncodeSet::Path:
            return in_path_set(c);
        case EncodeSet::Userinfo:
            return in_userinfo_set(c);
        case EncodeSet::Component:
            return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    }
    return true;
}

void append_percent_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // High nibble first: for '/' (0x2F), c >> 4 is 2 and c & 0xF is 15, giving %2F.
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set) {
    for (char c : input)
        append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A '%' without two hex digits after it is copied unchanged, so "%4" and "%zz" pass
        // through, while "%41" gives 4 * 16 + 1 = 65, 'A'.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

}  // namespace kestrune::url
