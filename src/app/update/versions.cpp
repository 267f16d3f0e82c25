/*
 * Reads a semantic version strictly, writes it back as text and puts versions in a total order.
 * parse_version cuts the text into core, pre-release and build parts, then hands them to
 * parse_number and parse_identifiers; the first error is passed back and no partial Version gets
 * out. The comparison goes from the three numbers to the pre-release and then the build
 * identifiers, and the first difference decides. Both lists go through compare_identifiers, which
 * relies on the parser having refused empty identifiers.
 */
#include "app/update/versions.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace kestrune::app::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Plain ASCII ranges, so the locale has no influence. "+" is not in the set, which is why a second
// one, as in "1.0.0+a+b", is refused as part of the build metadata.
bool is_identifier_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text too, so parse_number and parse_identifiers both test for emptiness first.
bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, is_digit);
}

std::string join(const std::vector<std::string>& identifiers) {
    std::string text;
    for (const std::string& identifier : identifiers) {
        // The dot depends on text already holding something, which works because parsed
        // identifiers are never empty.
        if (!text.empty()) text += '.';
        text += identifier;
    }
    return text;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view what) {
    if (text.empty()) return std::unexpected("empty " + std::string(what) + " version number");
    if (!all_digits(text)) {
        return std::unexpected("unexpected character in " + std::string(what) +
                               " version number: " + text::printable(text));
    }
    // A lone "0" is a valid number; "01" is not.
    if (text.size() > 1 && text.front() == '0') {
        return std::unexpected("invalid leading zero in " + std::string(what) +
                               " version number: " + text::printable(text));
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, a digit 5 gives a bound of 1844674407370955161 and passes, while a
        // digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::unexpected("value of " + std::string(what) +
                                   " version number exceeds 18446744073709551615");
        }
        value = value * 10 + digit;
    }
    return value;
}

enum class Part { PreRelease, Build };

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                       Part part) {
    const char* const name = part == Part::PreRelease ? "pre-release" : "build metadata";
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // For the last identifier dot is npos, and npos - start is still at least the length left,
        // so substr runs to the end. A trailing dot, as in "a.", puts start at the end of the text
        // and yields an empty identifier, which is refused.
        const std::string_view identifier = text.substr(start, dot - start);
        if (identifier.empty())
            return std::unexpected(std::string("empty ") + name + " identifier");
        if (!std::ranges::all_of(identifier, is_identifier_character)) {
            return std::unexpected(std::string("unexpected character in ") + name +
                                   " identifier: " + text::printable(identifier));
        }
        // Only pre-release numbers have to be canonical: they are compared as numbers.
        if (part == Part::PreRelease && identifier.size() > 1 && identifier.front() == '0' &&
            all_digits(identifier)) {
            return std::unexpected("invalid leading zero in pre-release identifier: " +
                                   text::printable(identifier));
        }
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos) return identifiers;
        start = dot + 1;
    }
}

// Numeric identifiers by value (of any length), then below alphanumeric ones, which compare as
// ASCII text. Build metadata may carry leading zeros: equal values then order by length.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Drops leading zeros; a value of zero becomes empty text and so sorts below every other
        // number.
        const auto significant = [](std::string_view digits) {
            const auto first = digits.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view() : digits.substr(first);
        };
        const std::string_view x = significant(a);
        const std::string_view y = significant(b);
        // Without leading zeros, more digits means a larger value: "9" is below "10". At equal
        // length, text order is numeric order, so nothing is converted and nothing can overflow.
        if (x.size() != y.size()) return x.size() <=> y.size();
        if (const auto order = x.compare(y); order != 0) return order <=> 0;
        // "7" comes before "007". Returning equal here would contradict operator==, which compares
        // the identifiers as written.
        return a.size() <=> b.size();
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    }
    // A larger set of identifiers has higher precedence when all before are equal.
    return a.size() <=> b.size();
}

}  // namespace

// A parsed version gives back exactly the text it was read from, because identifiers are kept as
// written and the numbers had no leading zeros.
std::string Version::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + join(pre_release);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (const auto order = a.major <=> b.major; order != 0) return order;
    if (const auto order = a.minor <=> b.minor; order != 0) return order;
    if (const auto order = a.patch <=> b.patch; order != 0) return order;
    // A version with a pre-release part is below the same version without one.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Here both lists are empty or both are filled; two empty ones compare equal and the build
    // metadata decides.
    if (const auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) {
        return order;
    }
    // Precedence ignores build metadata; it only breaks the tie, none before some.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build, b.build);
}

std::string_view without_v_prefix(std::string_view text) {
    // Only lowercase "v" is dropped. Text made of nothing else gives an empty view, which
    // parse_version refuses. The result points into the caller's text and must not outlive it.
    const auto first = text.find_first_not_of('v');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty()) return std::unexpected("empty string, expected a semver version");
    std::string_view core = text;
    std::string_view pre_release;
    std::string_view build;
    bool has_pre_release = false;
    bool has_build = false;
    // The "+" has to be found first, because build metadata may contain "-": in "1.0.0+a-b" a
    // search for the dash first would cut inside the build part.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Only the first dash separates, so "1.0.0-a-b" has the single pre-release identifier "a-b".
    // The flag tells "1.0.0-" from "1.0.0": the former still reaches parse_identifiers and fails
    // there as empty.
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre_release = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre_release = true;
    }

    Version version;
    std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
    const char* const names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
        // A missing dot means the next number is absent, hence i + 1: "1.2" is reported as ending
        // before the patch number.
        if (i < 2 && dot == std::string_view::npos) {
            return std::unexpected(std::string("unexpected end of input while parsing ") +
                                   names[i + 1] + " version number");
        }
        auto number = parse_number(core.substr(0, dot), names[i]);
        if (!number) return std::unexpected(std::move(number.error()));
        *numbers[i] = *number;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    if (has_pre_release) {
        auto identifiers = parse_identifiers(pre_release, Part::PreRelease);
        if (!identifiers) return std::unexpected(std::move(identifiers.error()));
        version.pre_release = std::move(*identifiers);
    }
    if (has_build) {
        auto identifiers = parse_identifiers(build, Part::Build);
        if (!identifiers) return std::unexpected(std::move(identifiers.error()));
        version.build = std::move(*identifiers);
    }
    return version;
}

}  // namespace kestrune::app::update
