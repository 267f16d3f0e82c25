// The host parser: domains (UTS #46 through ICU), IPv4, IPv6 and opaque hosts.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "url/ascii.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"

namespace kestrune::url {

namespace {

// Turns the host part of a URL into its normalized text, or into one of these error messages.
// parse_host() picks the path: a bracketed host goes through the IPv6 parser and serializer, an
// opaque host is only checked and percent-encoded, and the rest is percent-decoded, converted by
// domain_to_ascii() and checked for forbidden characters. Only the converted name is tested for
// being an IPv4 address. The one state shared between calls is the pair of ICU instances in
// uts46().
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the host set because parse_host() has already decoded the name: a '%' still
// present is a literal one, as when "a%2541" has become "a%41".
bool is_forbidden_domain_code_point(char c) {
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The result holds at least one part, so callers may use back() unchecked. Empty parts are kept:
// "1..2." gives "1", "", "2" and "". The parts are views into `input` and must not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The IPv4 number parser. Values beyond 32 bits saturate: any of them fails later anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves no digits and counts as 0. A single "0" is too short for either prefix
    // and stays decimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if (is_ascii_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping after each digit keeps the next product within 2^44, so a number of any length
        // cannot wrap around to a small, valid-looking value.
        value = std::min<std::uint64_t>(
            value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
            std::uint64_t{1} << 40);
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    // One trailing dot is allowed, so "1.2.3.4." still ends in a number; an empty input does not.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // A last part of digits alone counts even when it is no valid number: "a.09" fails as octal,
    // yet must reach parse_ipv4() and be refused there rather than pass as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected(std::string(kInvalidIpv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIpv4));
    }
    // The last number fills all the bytes the earlier ones leave free: with two parts its limit is
    // 2^24, with one part 2^32, which is why the sum is done in 64 bits.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::unexpected(std::string(kInvalidIpv4));
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));

    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read,
// `compress` remembers the index just after a "::", and the pieces behind it are moved to the
// right end once the input is used up.
std::optional<Ipv6Address> parse_ipv6_pieces(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // The unsigned cast keeps a byte of 0xFF apart from -1, which marks the end of the input.
    auto c = [&]() -> int {
        return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
    };
    auto is_digit_at = [&]() { return c() >= 0 && is_ascii_digit(static_cast<char>(c())); };

    // A leading colon is valid only as part of "::", which takes up one zero piece itself.
    if (c() == ':') {
        if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (c() != -1) {
        // Checked before anything is stored, so `piece_index` stays inside the array.
        if (piece_index == 8) return std::nullopt;
        if (c() == ':') {
            // With a second "::" it would be unclear how many zeros each one stands for.
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Four digits at most keep the value within 16 bits; a fifth one ends up in the last
        // branch below and is refused.
        while (length < 4 && c() != -1 && is_ascii_hex_digit(static_cast<char>(c()))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
            ++pointer;
            ++length;
        }
        // A dot means the digits just read were the first decimal number of an embedded IPv4
        // address, so the pointer goes back to read them again in base 10.
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            pointer -= length;
            // The IPv4 address needs two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    // After the fourth number even a dot is refused, so nothing may follow the
                    // address.
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit_at()) return std::nullopt;
                while (is_digit_at()) {
                    unsigned number = static_cast<unsigned>(c() - '0');
                    if (!ipv4_piece) {
                        // A number that is already 0 takes no further digit, which rules out
                        // leading zeros such as "01".
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Two numbers share a piece: 1 and then 2 give 0x0102. The index therefore moves
                // on only after the second and the fourth number.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The IPv4 pieces are already stored, so this must skip the store at the end of the
            // loop, which would write the stale `value`.
            break;
        } else if (c() == ':') {
            ++pointer;
            // A single colon must be followed by something: "1:" is refused, while the second
            // colon of "1::" is left for the next round.
            if (c() == -1) return std::nullopt;
        } else if (c() != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", `compress` is 2 and `piece_index` 3, so one swap takes the 2 from index 2 to index
    // 7.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
    // lets the first of two equally long runs win.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run; the first non-zero piece ends this, so later zeros
        // are written out.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // Past the start, the piece before has already written one colon, so one more makes
            // "::": 1, six zeros and 2 become "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char piece[5];
        std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[i]));
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// '%' is not refused here, unlike in a domain, and an empty host is not an error.
std::expected<std::string, ParseError> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(c)) {
            return std::unexpected(std::string(kInvalidDomainCharacter));
        }
    }
    std::string out;
    append_percent_encoded(out, input, EncodeSet::C0Control);
    return out;
}

// One UTS #46 instance per strictness, created on first use and shared read-only afterwards.
const UIDNA* uts46(Strictness strictness) {
    auto open = [](std::uint32_t extra) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE | extra,
                                      &status);
        // Ending the process here means callers never have to handle a missing instance.
        if (U_FAILURE(status)) {
            std::fprintf(stderr, "kestrune: ICU UTS #46 unavailable: %s\n", u_errorName(status));
            std::abort();
        }
        return idna;
    };
    // The first call opens both instances, whichever strictness it asks for. Initialization of
    // local statics is thread-safe, and the instances are never closed.
    static const UIDNA* lenient = open(0);
    static const UIDNA* strict = open(UIDNA_USE_STD3_RULES);
    return strictness == Strictness::Strict ? strict : lenient;
}

bool is_ascii(std::string_view domain) {
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Whether a label of `domain` (split at every ".") starts with "xn--", in any case.
bool has_ace_label(std::string_view domain) {
    std::size_t start = 0;
    // The bound includes size() so that an empty last label is visited too; `start` then becomes
    // size() + 1 and ends the loop.
    while (start <= domain.size()) {
        const std::size_t end = std::min(domain.find('.', start), domain.size());
        const std::string_view label = domain.substr(start, end - start);
        if (label.size() >= 4 && to_ascii_lower(label[0]) == 'x' &&
            to_ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // "file" ends up here as well: it is a special scheme without a default port.
    return std::nullopt;
}

// Only lenient calls may take the ASCII shortcut; strict ones go through ICU even for plain ASCII,
// since that is where the STD3 and length rules are applied.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain,
                                                       Strictness strictness) {
    std::string result;
    // An ASCII domain without "xn--" labels is only lower-cased; one with them goes through
    // UTS #46 like any other, so that a label whose Punycode does not decode is refused.
    if (strictness == Strictness::Lenient && is_ascii(domain) && !has_ace_label(domain)) {
        result.reserve(domain.size());
        for (char c : domain)
            result.push_back(to_ascii_lower(c));
    } else {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        // A first guess at the size. When it is too small, ICU reports the length it needs and the
        // conversion runs once more.
        result.resize(domain.size() * 4 + 64);
        auto convert = [&] {
            return uidna_nameToASCII_UTF8(uts46(strictness), domain.data(),
                                          static_cast<int32_t>(domain.size()), result.data(),
                                          static_cast<int32_t>(result.size()), &info, &status);
        };
        int32_t length = convert();
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // ICU functions do nothing when handed a failed status, so the second attempt needs it
            // cleared.
            status = U_ZERO_ERROR;
            info = UIDNA_INFO_INITIALIZER;
            result.resize(static_cast<std::size_t>(length));
            length = convert();
        }
        // `status` tells only whether the call itself worked; faults in the name are reported in
        // `info.errors`, so both must be checked.
        if (U_FAILURE(status)) return std::unexpected(std::string(kInvalidIdn));
        result.resize(static_cast<std::size_t>(length));
        // CheckHyphens is off; VerifyDnsLength follows the strictness.
        std::uint32_t ignored =
            UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (strictness == Strictness::Lenient) {
            ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
        }
        if ((info.errors & ~ignored) != 0) return std::unexpected(std::string(kInvalidIdn));
    }
    // Needed because lenient mode ignores empty labels: an empty domain, or one whose characters
    // are all mapped to nothing, would otherwise succeed.
    if (result.empty()) return std::unexpected(std::string(kInvalidIdn));
    return result;
}

std::expected<std::string, ParseError> parse_host(std::string_view input, HostKind kind) {
    // Tested before `kind`, so an opaque host may be an IPv6 address too.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::unexpected(std::string(kInvalidIpv6));
        }
        auto address = parse_ipv6_pieces(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(std::string(kInvalidIpv6));
        return serialize_ipv6(*address);
    }
    if (kind == HostKind::Opaque) return parse_opaque_host(input);

    // Decoding comes first so that escaped letters are converted like plain ones: "%41" becomes
    // "A" and then "a".
    std::string domain = percent_decode(input);
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return ascii_domain;
    // The check has to follow the conversion, because both decoding and Unicode mapping can bring
    // in such characters: "%2F" decodes to '/', and a fullwidth percent sign maps to '%'.
    for (char c : *ascii_domain) {
        if (is_forbidden_domain_code_point(c)) {
            return std::unexpected(std::string(kInvalidDomainCharacter));
        }
    }
    // There is no way back to a domain from here: "foo.1" ends in a number and fails as IPv4, so
    // the whole host is refused.
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return ascii_domain;
}

}  // namespace kestrune::url
