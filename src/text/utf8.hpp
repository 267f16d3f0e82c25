// UTF-8 text helpers shared by the parts that read text from files and servers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::text {

// Strict UTF-8 (Unicode table 3-7): no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// UTF-8 decoding as the Encoding Standard does it: each maximal ill-formed subsequence becomes
// one U+FFFD; well-formed sequences are copied as they are.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether printable() also escapes what JSON string syntax must: `"` and `\`.
enum class Quoting { kept, json };

// `text` as it may stand in an error: valid UTF-8 (each maximal ill-formed subsequence becomes
// U+FFFD), with every control (C0, DEL, C1), every bidirectional formatting character (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// written as JSON escapes (\n, \u001b, \u202e), so that text from outside can neither break the
// line, colour a terminal nor reorder what stands around it.
std::string printable(std::string_view text, Quoting quoting = Quoting::kept);

// `text` when it has at most `max_code_points` code points; otherwise its first
// `max_code_points - 1` followed by "…". A byte that does not start a code point (invalid
// UTF-8) is never split from the bytes before it.
std::string cut_to_code_points(std::string text, std::size_t max_code_points);

}  // namespace kestrune::text
