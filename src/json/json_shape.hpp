// A first pass over JSON text that builds nothing: it stops at the first object with too many
// or repeated members, or nesting too deep, before a document is built from the text. Building
// and copying a document recurse once per level, so a document nested tens of thousands deep
// would overflow a thread's stack; this pass keeps only one small record per open level.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune::json {

enum class RepeatedMembers { Allowed, Refused };

struct ShapeLimits {
    // The most members one object may have (arrays are not counted: their width costs no stack).
    std::size_t max_members = 0;
    // The most objects and arrays open at once.
    std::size_t max_depth = 0;
    RepeatedMembers repeated_members = RepeatedMembers::Allowed;
};

// For documents that servers send (the update manifest, the portal's status and news). The
// deepest of them nests four levels (news: document, list, entry, highlights) and the widest
// object holds a member per world or per platform, a few dozen at most: 32 levels and 1,024
// members leave ample room, and 32 levels cost a few kilobytes of stack on any thread.
inline constexpr ShapeLimits kServerDocumentLimits{
    .max_members = 1024, .max_depth = 32, .repeated_members = RepeatedMembers::Allowed};

struct ShapeFault {
    enum class Kind { NotJson, TooManyMembers, RepeatedMember, TooDeep };
    Kind kind = Kind::NotJson;
    // NotJson: the parser's description without its "[json.exception...] " tag;
    // RepeatedMember: the member's name as JSON text.
    std::string detail;
};

// Costs O(n log n) at worst in the text's length, and O(max_depth) memory besides the member
// names of the open objects when repeats are refused.
std::expected<void, ShapeFault> check_shape(std::string_view text, const ShapeLimits& limits);

// A fault as one sentence about `subject` (a singular noun phrase, such as "the updater
// response"); NotJson gives "<subject> is not valid JSON: <detail>".
std::string describe(const ShapeFault& fault, std::string_view subject, const ShapeLimits& limits);

// nlohmann's message without its "[json.exception.parse_error.101] " tag, printable
// (text::printable): it quotes the document's text where reading stopped.
std::string without_exception_tag(std::string_view message);

}  // namespace kestrune::json
