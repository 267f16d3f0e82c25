/*
 * Compiles a URL pattern string into eight component patterns and tests URLs against them. The
 * string is first cut into component texts; each text then becomes tokens, then parts, and finally
 * literal pieces with a wildcard between neighbours. Tokenizing happens twice: leniently to find
 * the component borders, where stray syntax is tolerated, and strictly per component, where it is
 * an error. Literal text goes through an encoding callback, so matching is plain string comparison
 * with a parsed URL's values. The protocol is compiled before the rest because it decides how port
 * and pathname are canonicalised.
 */
#include "url/url_pattern.hpp"

#include <unicode/uchar.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>

#include "url/ascii.hpp"
#include "url/percent_encode.hpp"

namespace kestrune::url {

namespace {

// T is deduced from both arguments, so the value and the list members must have exactly the same
// type.
template <typename T>
bool is_one_of(T value, std::initializer_list<T> set) {
    for (T member : set) {
        if (member == value) return true;
    }
    return false;
}

// Used for error texts. Quotes inside the text are not escaped, so the result cannot be split
// apart reliably.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------------------------------------
// The tokenizer. It works on code points like the standard; token indices are byte offsets into
// the UTF-8 input, which is all the constructor string parser needs to cut components out.

enum class TokenType {
    Open,
    Close,
    Regexp,
    Name,
    // One token per code point, so a literal word arrives as a run of these.
    Char,
    EscapedChar,
    // "+" or "?". "*" has its own type because it can be a wildcard as well as a modifier.
    OtherModifier,
    Asterisk,
    // Closes each successful token list exactly once, with an empty value; both parsers below rely
    // on it as their stop mark.
    End,
    InvalidChar,
};

// The index is where the token's source text starts, the value is that text without its syntax:
// ":id" at offset 4 gives index 4 and value "id", "\+" gives "+" and "(ab)" gives "ab". Cutting
// text out of the input must therefore go by index, not by the length of the value.
struct Token {
    TokenType type;
    std::size_t index;
    std::string value;
};

// Strict makes the first error the result of tokenize(). Lenient records an InvalidChar token and
// goes on, so it cannot fail.
enum class TokenizePolicy { Strict, Lenient };

struct DecodedCodePoint {
    char32_t value;
    // Bytes consumed, at least 1.
    std::size_t length;
};

// A malformed UTF-8 byte reads as U+FFFD of length one, so the tokenizer always advances.
DecodedCodePoint decode_code_point(std::string_view input, std::size_t index) {
    // The index must be below input.size(). The cast matters where char is signed: without it,
    // bytes from 0x80 up would be negative and pass for ASCII in the next test.
    const auto lead = static_cast<unsigned char>(input[index]);
    if (lead < 0x80) return {lead, 1};
    // Length 0 marks 0x80 to 0xBF, which cannot start a sequence. A sequence cut off by the end of
    // the input is refused as well, so the loop below stays inside the input.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || index + length > input.size()) return {0xFFFD, 1};
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For C3 A9 this gives 0x03, and the loop makes (0x03 << 6) | 0x29 = 0xE9.
    char32_t value = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(input[index + i]);
        if ((byte & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (byte & 0x3Fu);
    }
    return {value, length};
}

// ECMAScript's IdentifierStart and IdentifierPart.
bool is_valid_name_code_point(char32_t code_point, bool first) {
    const auto c = static_cast<UChar32>(code_point);
    // Digits may continue a name but not start one, so ":a1" is a name and ":8080" is not. Ports
    // after a host depend on this.
    if (first)
        return code_point == U'$' || code_point == U'_' || u_hasBinaryProperty(c, UCHAR_ID_START);
    return code_point == U'$' || code_point == 0x200C || code_point == 0x200D ||
           u_hasBinaryProperty(c, UCHAR_ID_CONTINUE);
}

// index_ is the start of the token being read, next_index_ the read position. Only add_a_token()
// moves index_, so a tokenize_ method that gives up midway can still report from the token's
// start. An object serves for one run, since tokenize() moves its list out.
class Tokenizer {
  public:
    Tokenizer(std::string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

    std::expected<std::vector<Token>, std::string> tokenize();

  private:
    char32_t get_the_next_code_point() {
        const DecodedCodePoint decoded = decode_code_point(input_, next_index_);
        next_index_ += decoded.length;
        return decoded.value;
    }
    // Each scan seeks explicitly, so a next_index_ left beyond the last accepted code point does
    // no harm to the following token.
    char32_t seek_and_get_the_next_code_point(std::size_t index) {
        next_index_ = index;
        return get_the_next_code_point();
    }

    void add_a_token(TokenType type, std::size_t next_position, std::size_t value_position,
                     std::size_t value_length) {
        token_list_.push_back(
            {type, index_, std::string(input_.substr(value_position, value_length))});
        // Must come after the push, which stores the old index_ as the token's start. For each
        // token but End, next_position has to lie beyond index_, or tokenize() would loop forever.
        index_ = next_position;
    }
    void add_a_token_with_default_length(TokenType type, std::size_t next_position,
                                         std::size_t value_position) {
        add_a_token(type, next_position, value_position, next_position - value_position);
    }
    // For tokens whose value is their whole source text.
    void add_a_token_with_default_position_and_length(TokenType type) {
        add_a_token_with_default_length(type, next_index_, index_);
    }

    // Returns false when the strict policy makes the error final.
    bool process_a_tokenizing_error(std::size_t next_position, std::size_t value_position,
                                    std::string_view what) {
        if (policy_ == TokenizePolicy::Strict) {
            error_ = what;
            return false;
        }
        // After a bad ":" or "(" the token covers just that one character, so the text behind it
        // is tokenized afresh.
        add_a_token_with_default_length(TokenType::InvalidChar, next_position, value_position);
        return true;
    }

    bool tokenize_escaped_char();
    bool tokenize_name();
    bool tokenize_regexp();

    std::string_view input_;
    TokenizePolicy policy_;
    std::vector<Token> token_list_;
    std::size_t index_ = 0;
    std::size_t next_index_ = 0;
    std::string error_;
};

std::expected<std::vector<Token>, std::string> Tokenizer::tokenize() {
    while (index_ < input_.size()) {
        bool keep_going = true;
        switch (seek_and_get_the_next_code_point(index_)) {
            case U'*':
                add_a_token_with_default_position_and_length(TokenType::Asterisk);
                break;
            case U'+':
            case U'?':
                add_a_token_with_default_position_and_length(TokenType::OtherModifier);
                break;
            case U'\\':
                keep_going = tokenize_escaped_char();
                break;
            case U'{':
                add_a_token_with_default_position_and_length(TokenType::Open);
                break;
            case U'}':
                add_a_token_with_default_position_and_length(TokenType::Close);
                break;
            case U':':
                keep_going = tokenize_name();
                break;
            case U'(':
                keep_going = tokenize_regexp();
                break;
            default:
                add_a_token_with_default_position_and_length(TokenType::Char);
        }
        // Only the strict policy yields false, and it has set error_ by then.
        if (!keep_going) return std::unexpected(error_);
    }
    // With both positions equal, End gets an empty value and the index input_.size(), so a
    // component cut up to it runs to the end of the input.
    add_a_token_with_default_length(TokenType::End, index_, index_);
    // A member is not moved implicitly on return; without std::move the whole list would be
    // copied.
    return std::move(token_list_);
}

bool Tokenizer::tokenize_escaped_char() {
    if (next_index_ == input_.size()) {
        return process_a_tokenizing_error(next_index_, index_, "trailing backslash");
    }
    const std::size_t escaped_index = next_index_;
    get_the_next_code_point();
    // The backslash counts for the index but not for the value: "\*" at offset 3 gives index 3 and
    // value "*", and the next token starts at 5. The escaped code point is taken without looking
    // at it, which is what strips its syntax meaning.
    add_a_token_with_default_length(TokenType::EscapedChar, next_index_, escaped_index);
    return true;
}

bool Tokenizer::tokenize_name() {
    std::size_t name_position = next_index_;
    const std::size_t name_start = name_position;
    while (name_position < input_.size()) {
        const char32_t code_point = seek_and_get_the_next_code_point(name_position);
        // On a break next_index_ is already past the refused code point, but name_position still
        // marks the end of the name, so that code point is read again as the next token.
        if (!is_valid_name_code_point(code_point, name_position == name_start)) break;
        name_position = next_index_;
    }
    if (name_position <= name_start) {
        return process_a_tokenizing_error(name_start, index_, "\":\" without a group name");
    }
    add_a_token_with_default_length(TokenType::Name, name_position, name_start);
    return true;
}

// Scans to the ")" that balances the opening "(", counting nested groups in depth. Every error
// restarts from the character after the "(", because index_ and regexp_start stay fixed during the
// scan.
bool Tokenizer::tokenize_regexp() {
    std::size_t depth = 1;
    std::size_t regexp_position = next_index_;
    const std::size_t regexp_start = regexp_position;
    const auto error = [&] {
        return process_a_tokenizing_error(regexp_start, index_, "malformed regexp group");
    };
    while (regexp_position < input_.size()) {
        char32_t code_point = seek_and_get_the_next_code_point(regexp_position);
        if (code_point > 0x7F) return error();
        if (regexp_position == regexp_start && code_point == U'?') return error();
        // Both characters of an escape are skipped together, so "\)" does not close the group and
        // "\(" does not open one.
        if (code_point == U'\\') {
            if (next_index_ == input_.size()) return error();
            if (get_the_next_code_point() > 0x7F) return error();
            regexp_position = next_index_;
            continue;
        }
        if (code_point == U')') {
            if (--depth == 0) {
                regexp_position = next_index_;
                break;
            }
        } else if (code_point == U'(') {
            // A nested "(" is accepted only with a "?" behind it, which refuses capturing groups.
            // The "?" is only peeked at: next_index_ is set back, so the next round reads it as
            // ordinary text.
            ++depth;
            if (next_index_ == input_.size()) return error();
            const std::size_t temporary_position = next_index_;
            code_point = get_the_next_code_point();
            if (code_point != U'?') return error();
            next_index_ = temporary_position;
        }
        regexp_position = next_index_;
    }
    if (depth != 0) return error();
    // regexp_position is already past the closing ")", hence the extra 1. For "(a(?:b)c)" at
    // offset 0 the start is 1 and the position 9, so the length is 7 and the value "a(?:b)c".
    const std::size_t regexp_length = regexp_position - regexp_start - 1;
    if (regexp_length == 0) return error();
    add_a_token(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
    return true;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view input,
                                                        TokenizePolicy policy) {
    return Tokenizer(input, policy).tokenize();
}

// ---------------------------------------------------------------------------------------------
// The encoding callbacks: each canonicalises a literal piece of a component the way the URL
// parser would, so a pattern compares equal to what parsing a URL produces.

using EncodingCallback = std::function<std::optional<std::string>(std::string_view)>;

// A new one for each call, so no setter's effect carries over to the next value. Its scheme is
// special, so the setters apply the rules for special URLs.
Url create_a_dummy_url() {
    return Url::parse("https://dummy.invalid/").value();
}

std::string without_leading(std::string text, char delimiter) {
    if (!text.empty() && text.front() == delimiter) text.erase(0, 1);
    return text;
}

std::optional<std::string> canonicalize_a_protocol(std::string_view value) {
    // Empty must map to empty in each of these callbacks, because a wildcard without a prefix
    // sends "" through its callback. Here it also has to be answered before parsing, since
    // "://dummy.invalid/" has no scheme and would fail.
    if (value.empty()) return std::string();
    const auto parse_result = Url::parse(std::string(value) + "://dummy.invalid/");
    if (!parse_result) return std::nullopt;
    // Read back from the record rather than from the input, so "HTTPS" yields "https".
    return parse_result->scheme();
}

std::optional<std::string> canonicalize_a_username(std::string_view value) {
    if (value.empty()) return std::string();
    Url dummy_url = create_a_dummy_url();
    if (!dummy_url.set_username(value)) return std::nullopt;
    return dummy_url.username();
}

std::optional<std::string> canonicalize_a_password(std::string_view value) {
    if (value.empty()) return std::string();
    Url dummy_url = create_a_dummy_url();
    if (!dummy_url.set_password(value)) return std::nullopt;
    return dummy_url.password();
}

// The dummy's special scheme makes the setter treat the value as a domain, whatever the pattern's
// own protocol is.
std::optional<std::string> canonicalize_a_hostname(std::string_view value) {
    if (value.empty()) return std::string();
    Url dummy_url = create_a_dummy_url();
    if (!dummy_url.set_hostname(value)) return std::nullopt;
    return dummy_url.hostname();
}

std::optional<std::string> canonicalize_an_ipv6_hostname(std::string_view value) {
    std::string result;
    for (char c : value) {
        // Checks single characters and not the address as a whole, since a piece beside a wildcard
        // need not be a complete address. "[FE80::1]" becomes "[fe80::1]"; nothing is compressed.
        if (!is_ascii_hex_digit(c) && c != '[' && c != ']' && c != ':') return std::nullopt;
        result += to_ascii_lower(c);
    }
    return result;
}

// The dummy URL takes the pattern's protocol when that is a literal, so only its own default port
// is dropped; otherwise it is not special and the port stays as written. (An https dummy for every
// protocol would turn "http://h:443" into port "" and so match port 80.)
std::optional<std::string> canonicalize_a_port(std::string_view value,
                                               std::optional<std::string_view> protocol) {
    if (value.empty()) return std::string();
    const std::string scheme(protocol.value_or("dummy"));
    // value() throws if the parse fails, so a given protocol must be a valid scheme. compile()
    // passes one that canonicalize_a_protocol() has already accepted. With "http" the port "80"
    // becomes "", with "https" it stays "80".
    Url dummy_url = Url::parse(scheme + "://dummy.invalid/").value();
    if (!dummy_url.set_port(value)) return std::nullopt;
    return dummy_url.port();
}

std::optional<std::string> canonicalize_a_pathname(std::string_view value) {
    if (value.empty()) return std::string();
    // A piece that does not start with "/" gets "/-" in front, so the parser neither adds a
    // slash nor reads its start as a dot segment; the two code points are cut again afterwards.
    const bool leading_slash = value.front() == '/';
    // "../b" becomes "/-../b", whose first segment "-.." is no dot segment; cutting two characters
    // afterwards gives "../b" back.
    std::string modified_value = leading_slash ? "" : "/-";
    modified_value += value;
    Url dummy_url = create_a_dummy_url();
    if (!dummy_url.set_pathname(modified_value)) return std::nullopt;
    std::string result = dummy_url.pathname();
    if (!leading_slash) result.erase(0, 2);
    return result;
}

// The URL parser's opaque path state, which no setter reaches: the path ends at "?" or "#",
// a space before either becomes "%20", and the rest uses the C0 control percent-encode set.
std::optional<std::string> canonicalize_an_opaque_pathname(std::string_view value) {
    // The URL parser removes tabs and line breaks before it reads anything. Doing it first also
    // lets the look-ahead below see the true next character.
    std::string input;
    for (char c : value) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    std::string result;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '?' || c == '#') break;
        // "a b ?c" becomes "a b%20": the first space is followed by "b" and stays, the second
        // stands before "?" and is encoded, and the "?" then ends the loop.
        if (c == ' ' && i + 1 < input.size() && (input[i + 1] == '?' || input[i + 1] == '#')) {
            result += "%20";
            continue;
        }
        append_percent_encoded(result, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
    return result;
}

// The setters drop one leading delimiter, so one is added to keep a literal "?" or "#".
std::optional<std::string> canonicalize_a_search(std::string_view value) {
    if (value.empty()) return std::string();
    Url dummy_url = create_a_dummy_url();
    if (!dummy_url.set_search("?" + std::string(value))) return std::nullopt;
    return without_leading(dummy_url.search(), '?');
}

std::optional<std::string> canonicalize_a_hash(std::string_view value) {
    if (value.empty()) return std::string();
    Url dummy_url = create_a_dummy_url();
    if (!dummy_url.set_hash("#" + std::string(value))) return std::nullopt;
    return without_leading(dummy_url.hash(), '#');
}

// ---------------------------------------------------------------------------------------------
// Parsing one component's pattern string into parts. Only fixed text and full wildcards
// without modifiers are supported; any other part is refused.

enum class PartType { FixedText, FullWildcard };

struct Part {
    PartType type;
    std::string value;   // fixed text
    std::string prefix;  // a wildcard's prefix: "" or the options' prefix code point
};

// For NotCanonical, what holds the refused text itself; for the other kinds it describes the
// problem. describe() words its message accordingly.
struct PatternError {
    enum class Kind { Unsupported, Invalid, NotCanonical } kind;
    std::string what;
};

// Turns one component's strict token list into parts. The callback is held by reference and the
// prefix as a view, so both must outlive the parser.
class PatternParser {
  public:
    PatternParser(std::vector<Token> token_list, const EncodingCallback& encoding_callback,
                  std::string_view prefix_code_point)
        : token_list_(std::move(token_list)),
          encoding_callback_(encoding_callback),
          prefix_code_point_(prefix_code_point) {}

    std::expected<std::vector<Part>, PatternError> parse();

  private:
    // The pointer stays valid because the list does not change after construction. Indexing is in
    // range as long as End has not been consumed, and parse() stops once it has been.
    const Token* try_to_consume_a_token(TokenType type) {
        if (token_list_[index_].type != type) return nullptr;
        return &token_list_[index_++];
    }
    // Called right after a wildcard, where a second "*" would be a modifier and no longer a
    // wildcard.
    const Token* try_to_consume_a_modifier_token() {
        if (const Token* token = try_to_consume_a_token(TokenType::OtherModifier)) return token;
        return try_to_consume_a_token(TokenType::Asterisk);
    }

    std::expected<std::string, PatternError> encode(std::string_view value) const {
        if (auto encoded = encoding_callback_(value)) return std::move(*encoded);
        return std::unexpected(PatternError{PatternError::Kind::NotCanonical, std::string(value)});
    }
    std::expected<void, PatternError> maybe_add_a_part_from_the_pending_fixed_value();
    std::expected<void, PatternError> add_a_wildcard_part(const Token* char_token);

    std::vector<Token> token_list_;
    const EncodingCallback& encoding_callback_;
    std::string_view prefix_code_point_;
    std::size_t index_ = 0;
    // Literal text not yet encoded. It is encoded as a whole run, because a dot segment or a
    // domain only shows in the run and not in its single characters.
    std::string pending_fixed_value_;
    std::vector<Part> part_list_;
};

std::unexpected<PatternError> unsupported(std::string_view what) {
    return std::unexpected(PatternError{PatternError::Kind::Unsupported, std::string(what)});
}

std::expected<std::vector<Part>, PatternError> PatternParser::parse() {
    while (index_ < token_list_.size()) {
        // Taken ahead of time because it may turn out to be the prefix of a "*" right behind it.
        // If no wildcard follows, it becomes fixed text below.
        const Token* char_token = try_to_consume_a_token(TokenType::Char);
        if (try_to_consume_a_token(TokenType::Name)) return unsupported("named group");
        if (try_to_consume_a_token(TokenType::Regexp)) return unsupported("regexp group");
        if (try_to_consume_a_token(TokenType::Asterisk)) {
            if (auto added = add_a_wildcard_part(char_token); !added) {
                return std::unexpected(std::move(added.error()));
            }
            continue;
        }
        const Token* fixed_token =
            char_token ? char_token : try_to_consume_a_token(TokenType::EscapedChar);
        if (fixed_token) {
            pending_fixed_value_ += fixed_token->value;
            continue;
        }
        if (try_to_consume_a_token(TokenType::Open)) return unsupported("group");
        // What is left here is End, a "}" or a modifier without a group. The pending text has to
        // become a part now, since End is the last chance to flush it.
        if (auto added = maybe_add_a_part_from_the_pending_fixed_value(); !added) {
            return std::unexpected(std::move(added.error()));
        }
        // Bound before the call below, which moves index_ on when it consumes the token.
        const Token& token = token_list_[index_];
        if (!try_to_consume_a_token(TokenType::End)) {
            const bool stray_modifier = token.type == TokenType::OtherModifier;
            return std::unexpected(PatternError{
                PatternError::Kind::Invalid,
                (stray_modifier ? "modifier " + quoted(token.value) + " without a group"
                                : "unexpected " + quoted(token.value))});
        }
    }
    return std::move(part_list_);
}

std::expected<void, PatternError> PatternParser::maybe_add_a_part_from_the_pending_fixed_value() {
    // Nothing pending is no error. Because of this check, no empty FixedText part enters the list.
    if (pending_fixed_value_.empty()) return {};
    auto encoded_value = encode(pending_fixed_value_);
    if (!encoded_value) return std::unexpected(std::move(encoded_value.error()));
    pending_fixed_value_.clear();
    part_list_.push_back({PartType::FixedText, std::move(*encoded_value), ""});
    return {};
}

std::expected<void, PatternError> PatternParser::add_a_wildcard_part(const Token* char_token) {
    // A character before "*" belongs to the wildcard only if it is the prefix code point ("/"
    // in a hierarchical pathname); any other stays fixed text.
    std::string prefix = char_token ? char_token->value : "";
    if (!prefix.empty() && prefix != prefix_code_point_) {
        pending_fixed_value_ += prefix;
        prefix.clear();
    }
    // Must run before the wildcard is pushed, or the text in front of it would end up behind it.
    if (auto added = maybe_add_a_part_from_the_pending_fixed_value(); !added) return added;
    // Refuses "**", "*+" and "*?".
    if (try_to_consume_a_modifier_token()) return unsupported("modifier");
    auto encoded_prefix = encode(prefix);
    if (!encoded_prefix) return std::unexpected(std::move(encoded_prefix.error()));
    part_list_.push_back({PartType::FullWildcard, "", std::move(*encoded_prefix)});
    return {};
}

// Puts a backslash before each syntax character so that the text reads back as literal: "a+b"
// becomes "a\+b". Going byte by byte is fine for UTF-8, whose multi-byte sequences contain no
// ASCII bytes.
std::string escape_a_pattern_string(std::string_view input) {
    std::string result;
    for (char c : input) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result += '\\';
        result += c;
    }
    return result;
}

// Wildcards here have numeric names and no modifier, so of the grouping rules only those about
// prefixes apply.
std::string generate_a_pattern_string(const std::vector<Part>& part_list,
                                      std::string_view prefix_code_point) {
    std::string result;
    for (std::size_t i = 0; i < part_list.size(); ++i) {
        const Part& part = part_list[i];
        const Part* previous_part = i > 0 ? &part_list[i - 1] : nullptr;
        if (part.type == PartType::FixedText) {
            result += escape_a_pattern_string(part.value);
            continue;
        }
        bool needs_grouping = !part.prefix.empty() && part.prefix != prefix_code_point;
        if (!needs_grouping && part.prefix.empty() && previous_part &&
            previous_part->type == PartType::FixedText && !prefix_code_point.empty() &&
            previous_part->value.ends_with(prefix_code_point)) {
            needs_grouping = true;
        }
        if (needs_grouping) result += '{';
        result += escape_a_pattern_string(part.prefix);
        // A bare "*" directly behind another wildcard would read as that wildcard's modifier, so
        // in this case the wildcard is written as "(.*)".
        const bool plain_asterisk = !previous_part || previous_part->type == PartType::FixedText ||
                                    needs_grouping || !part.prefix.empty();
        result += plain_asterisk ? "*" : "(.*)";
        if (needs_grouping) result += '}';
    }
    return result;
}

std::vector<std::string> pieces_between_wildcards(const std::vector<Part>& part_list) {
    std::vector<std::string> pieces(1);
    for (const Part& part : part_list) {
        if (part.type == PartType::FixedText) {
            pieces.back() += part.value;
        } else {
            pieces.back() += part.prefix;
            pieces.emplace_back();
        }
    }
    return pieces;
}

std::string describe(const PatternError& error, std::string_view component_name,
                     std::string_view input) {
    switch (error.kind) {
        case PatternError::Kind::Unsupported:
            return "unsupported URL pattern syntax in " + std::string(component_name) + ": " +
                   error.what + " in " + quoted(input);
        case PatternError::Kind::Invalid:
            return "invalid URL pattern in " + std::string(component_name) + ": " + error.what +
                   " in " + quoted(input);
        case PatternError::Kind::NotCanonical:
            break;
    }
    return "invalid URL pattern in " + std::string(component_name) + ": " + quoted(error.what) +
           " is not a valid " + std::string(component_name);
}

// Runs one component through tokenizer, parser and generator. The result carries both forms: the
// normalised pattern string and the pieces that matches() uses. Errors leave here as finished
// messages naming the component.
std::expected<UrlPattern::Component, std::string> compile_a_component(
    std::string_view component_name, std::string_view input,
    const EncodingCallback& encoding_callback, std::string_view prefix_code_point) {
    // Strict, so a ":" that starts no name is an error inside a component and has to be written
    // "\:".
    auto token_list = tokenize(input, TokenizePolicy::Strict);
    if (!token_list) {
        return std::unexpected(
            describe({PatternError::Kind::Invalid, token_list.error()}, component_name, input));
    }
    PatternParser parser(std::move(*token_list), encoding_callback, prefix_code_point);
    const auto part_list = parser.parse();
    if (!part_list) return std::unexpected(describe(part_list.error(), component_name, input));
    return UrlPattern::Component(generate_a_pattern_string(*part_list, prefix_code_point),
                                 pieces_between_wildcards(*part_list));
}

// Asks the compiled pattern and not its text, so wildcards count too: "http*" and "*" are both
// special.
bool protocol_component_matches_a_special_scheme(const UrlPattern::Component& protocol) {
    for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
        if (protocol.matches(scheme)) return true;
    }
    return false;
}

// Looks at the raw pattern text, so it has to accept the three spellings "[", "{[" and "\[".
bool hostname_pattern_is_an_ipv6_address(std::string_view input) {
    if (input.size() < 2) return false;
    return input[0] == '[' || (input[0] == '{' && input[1] == '[') ||
           (input[0] == '\\' && input[1] == '[');
}

// ---------------------------------------------------------------------------------------------
// The constructor string parser: decides which components the string sets.

struct PatternInit {
    std::optional<std::string> protocol;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> hostname;
    std::optional<std::string> port;
    std::optional<std::string> pathname;
    std::optional<std::string> search;
    std::optional<std::string> hash;
};

// The parser only moves forward through these, skipping some. Each rewind goes along with a later
// state, which is why the repeated reading ends.
enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done,
};

// Walks the lenient tokens of the whole string and cuts the input at the delimiters.
// component_start_ is the token where the current component begins and token_index_ the current
// token. The components keep their raw pattern text, escapes included, for the strict pass
// afterwards.
class ConstructorStringParser {
  public:
    // value() cannot throw, as the lenient policy reports no errors. The list holds at least End,
    // so back() is valid even for an empty input.
    explicit ConstructorStringParser(std::string_view input)
        : input_(input), token_list_(tokenize(input, TokenizePolicy::Lenient).value()) {}

    std::expected<PatternInit, std::string> parse();

  private:
    // Returns null for the states that own no text: Init, Authority and Done.
    std::optional<std::string>* component_of(State state);

    const Token& get_a_safe_token(std::size_t index) const {
        // Past the end this yields End, whose type no delimiter test accepts, so looking ahead
        // near the end is harmless.
        return index < token_list_.size() ? token_list_[index] : token_list_.back();
    }
    // InvalidChar has to be accepted because a delimiter ":" arrives as one. An escaped "\:"
    // counts as a delimiter as well, but the ":" of a name does not.
    bool is_a_non_special_pattern_char(std::size_t index, std::string_view value) const {
        const Token& token = get_a_safe_token(index);
        return token.value == value &&
               is_one_of(token.type,
                         {TokenType::Char, TokenType::EscapedChar, TokenType::InvalidChar});
    }
    bool is_a_protocol_suffix() const { return is_a_non_special_pattern_char(token_index_, ":"); }
    bool next_is_authority_slashes() const {
        return is_a_non_special_pattern_char(token_index_ + 1, "/") &&
               is_a_non_special_pattern_char(token_index_ + 2, "/");
    }
    bool is_an_identity_terminator() const {
        return is_a_non_special_pattern_char(token_index_, "@");
    }
    bool is_a_password_prefix() const { return is_a_non_special_pattern_char(token_index_, ":"); }
    bool is_a_port_prefix() const { return is_a_non_special_pattern_char(token_index_, ":"); }
    bool is_a_pathname_start() const { return is_a_non_special_pattern_char(token_index_, "/"); }
    bool is_a_search_prefix() const;
    bool is_a_hash_prefix() const { return is_a_non_special_pattern_char(token_index_, "#"); }
    bool is_a_group_open() const { return token_list_[token_index_].type == TokenType::Open; }
    bool is_a_group_close() const { return token_list_[token_index_].type == TokenType::Close; }
    bool is_an_ipv6_open() const { return is_a_non_special_pattern_char(token_index_, "["); }
    bool is_an_ipv6_close() const { return is_a_non_special_pattern_char(token_index_, "]"); }

    std::string make_a_component_string() const;
    void change_state(State new_state, std::size_t skip);
    void rewind() {
        token_index_ = component_start_;
        // Cancels the advance of the main loop, so the new state sees the token at the component's
        // start too.
        token_increment_ = 0;
    }
    void rewind_and_set_state(State state) {
        rewind();
        state_ = state;
    }
    std::expected<void, std::string> compute_protocol_matches_a_special_scheme_flag();
    std::expected<void, std::string> step();

    std::string_view input_;
    std::vector<Token> token_list_;
    PatternInit result_;
    std::size_t component_start_ = 0;
    std::size_t token_index_ = 0;
    // How far parse() advances after a step: 1 normally, 0 after a rewind or a state change that
    // has already set token_index_.
    std::size_t token_increment_ = 1;
    int group_depth_ = 0;
    // Above 0 while inside "[...]", where ":" belongs to the address and starts no port.
    int hostname_ipv6_bracket_depth_ = 0;
    bool protocol_matches_a_special_scheme_flag_ = false;
    State state_ = State::Init;
};

std::optional<std::string>* ConstructorStringParser::component_of(State state) {
    switch (state) {
        case State::Protocol:
            return &result_.protocol;
        case State::Username:
            return &result_.username;
        case State::Password:
            return &result_.password;
        case State::Hostname:
            return &result_.hostname;
        case State::Port:
            return &result_.port;
        case State::Pathname:
            return &result_.pathname;
        case State::Search:
            return &result_.search;
        case State::Hash:
            return &result_.hash;
        case State::Init:
        case State::Authority:
        case State::Done:
            break;
    }
    return nullptr;
}

bool ConstructorStringParser::is_a_search_prefix() const {
    // A bare "?" is an OtherModifier token, so this test catches the escaped "\?"; the bare one is
    // decided below by what stands before it.
    if (is_a_non_special_pattern_char(token_index_, "?")) return true;
    if (token_list_[token_index_].value != "?") return false;
    // Keeps token_index_ - 1 from wrapping around. With nothing in front, "?" cannot be a
    // modifier.
    if (token_index_ == 0) return true;
    // After a group, name or wildcard a "?" is the optional modifier, not the search.
    const Token& previous_token = get_a_safe_token(token_index_ - 1);
    return !is_one_of(previous_token.type,
                      {TokenType::Name, TokenType::Regexp, TokenType::Close, TokenType::Asterisk});
}

std::string ConstructorStringParser::make_a_component_string() const {
    const std::size_t start = get_a_safe_token(component_start_).index;
    const std::size_t end = token_list_[token_index_].index;
    return std::string(input_.substr(start, end - start));
}

void ConstructorStringParser::change_state(State new_state, std::size_t skip) {
    // Saves the text under the old state, so it must run before state_, token_index_ and
    // component_start_ change.
    if (std::optional<std::string>* component = component_of(state_)) {
        *component = make_a_component_string();
    }
    if (state_ != State::Init && new_state != State::Done) {
        using enum State;
        // Components skipped between two that are present are empty, not wildcards.
        if (is_one_of(state_, {Protocol, Authority, Username, Password}) &&
            is_one_of(new_state, {Port, Pathname, Search, Hash}) && !result_.hostname) {
            result_.hostname = "";
        }
        if (is_one_of(state_, {Protocol, Authority, Username, Password, Hostname, Port}) &&
            is_one_of(new_state, {Search, Hash}) && !result_.pathname) {
            result_.pathname = protocol_matches_a_special_scheme_flag_ ? "/" : "";
        }
        if (is_one_of(state_,
                      {Protocol, Authority, Username, Password, Hostname, Port, Pathname}) &&
            new_state == Hash && !result_.search) {
            result_.search = "";
        }
    }
    state_ = new_state;
    // The skip passes over the delimiter, so it does not become part of the new component.
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
}

// Must be called while token_index_ stands on the ":" and before change_state(), since it cuts the
// protocol out of the text in between. An unsupported or invalid protocol ends the whole parse
// here.
std::expected<void, std::string>
ConstructorStringParser::compute_protocol_matches_a_special_scheme_flag() {
    const std::string protocol_string = make_a_component_string();
    const auto protocol_component =
        compile_a_component("protocol", protocol_string, canonicalize_a_protocol, "");
    if (!protocol_component) return std::unexpected(protocol_component.error());
    protocol_matches_a_special_scheme_flag_ =
        protocol_component_matches_a_special_scheme(*protocol_component);
    return {};
}

std::expected<PatternInit, std::string> ConstructorStringParser::parse() {
    while (token_index_ < token_list_.size()) {
        // Set again in each round, because rewind() and change_state() leave it at 0.
        token_increment_ = 1;
        if (token_list_[token_index_].type == TokenType::End) {
            if (state_ == State::Init) {
                // No protocol: the string is relative, read from its start again.
                rewind();
                if (is_a_hash_prefix()) {
                    change_state(State::Hash, 1);
                } else if (is_a_search_prefix()) {
                    change_state(State::Search, 1);
                } else {
                    change_state(State::Pathname, 0);
                }
                token_index_ += token_increment_;
                continue;
            }
            if (state_ == State::Authority) {
                // No "@" came: what followed the slashes was the host.
                rewind_and_set_state(State::Hostname);
                token_index_ += token_increment_;
                continue;
            }
            change_state(State::Done, 0);
            break;
        }
        if (is_a_group_open()) {
            ++group_depth_;
            token_index_ += token_increment_;
            continue;
        }
        // Delimiters between "{" and "}" do not split components, so everything up to the closing
        // brace is passed over without a step.
        if (group_depth_ > 0) {
            if (!is_a_group_close()) {
                token_index_ += token_increment_;
                continue;
            }
            --group_depth_;
        }
        if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
        token_index_ += token_increment_;
    }
    // A hostname without a port means the default port and not any port. A parsed URL reports its
    // default port as "", which this then matches.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
}

std::expected<void, std::string> ConstructorStringParser::step() {
    switch (state_) {
        case State::Init:
            if (is_a_protocol_suffix()) rewind_and_set_state(State::Protocol);
            break;
        case State::Protocol:
            if (is_a_protocol_suffix()) {
                if (auto computed = compute_protocol_matches_a_special_scheme_flag(); !computed) {
                    return computed;
                }
                State next_state = State::Pathname;
                std::size_t skip = 1;
                if (next_is_authority_slashes()) {
                    next_state = State::Authority;
                    skip = 3;
                } else if (protocol_matches_a_special_scheme_flag_) {
                    // Special schemes have an authority even without slashes, so "https:h" reads
                    // "h" as host. Other schemes without "//" go straight to the pathname.
                    next_state = State::Authority;
                }
                change_state(next_state, skip);
            }
            break;
        // Until an "@" or the end of the authority shows up, it is open whether user or host is
        // being read. Either way the text is read again from its start.
        case State::Authority:
            if (is_an_identity_terminator()) {
                rewind_and_set_state(State::Username);
            } else if (is_a_pathname_start() || is_a_search_prefix() || is_a_hash_prefix()) {
                rewind_and_set_state(State::Hostname);
            }
            break;
        case State::Username:
            // Tested by token, so a ":" directly before a letter is a name and no separator;
            // "u\:p@h" splits into "u", "p" and "h".
            if (is_a_password_prefix()) {
                change_state(State::Password, 1);
            } else if (is_an_identity_terminator()) {
                change_state(State::Hostname, 1);
            }
            break;
        case State::Password:
            if (is_an_identity_terminator()) change_state(State::Hostname, 1);
            break;
        case State::Hostname:
            if (is_an_ipv6_open()) {
                ++hostname_ipv6_bracket_depth_;
            } else if (is_an_ipv6_close()) {
                --hostname_ipv6_bracket_depth_;
            } else if (is_a_port_prefix() && hostname_ipv6_bracket_depth_ == 0) {
                change_state(State::Port, 1);
            } else if (is_a_pathname_start()) {
                // Skips nothing, because the "/" is itself part of the pathname; "?", "#" and ":"
                // are not part of what they introduce.
                change_state(State::Pathname, 0);
            } else if (is_a_search_prefix()) {
                change_state(State::Search, 1);
            } else if (is_a_hash_prefix()) {
                change_state(State::Hash, 1);
            }
            break;
        case State::Port:
            if (is_a_pathname_start()) {
                change_state(State::Pathname, 0);
            } else if (is_a_search_prefix()) {
                change_state(State::Search, 1);
            } else if (is_a_hash_prefix()) {
                change_state(State::Hash, 1);
            }
            break;
        case State::Pathname:
            if (is_a_search_prefix()) {
                change_state(State::Search, 1);
            } else if (is_a_hash_prefix()) {
                change_state(State::Hash, 1);
            }
            break;
        case State::Search:
            if (is_a_hash_prefix()) change_state(State::Hash, 1);
            break;
        // Nothing ends a hash but End, so later "?" and "#" belong to it.
        case State::Hash:
        case State::Done:
            break;
    }
    return {};
}

// "Process a URLPatternInit" for a pattern: the values stay pattern text, only a delimiter the
// string carried is dropped ("https://h/??q" searches for "q").
void process_a_pattern_init(PatternInit& init) {
    if (init.protocol && init.protocol->ends_with(':')) init.protocol->pop_back();
    if (init.search) init.search = without_leading(std::move(*init.search), '?');
    if (init.hash) init.hash = without_leading(std::move(*init.hash), '#');
}

}  // namespace

bool UrlPattern::Component::matches(std::string_view value) const {
    // No wildcard, so the whole value has to be equal. pieces_ must hold at least one entry, which
    // pieces_between_wildcards() guarantees.
    if (pieces_.size() == 1) return value == pieces_.front();
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    // The length test keeps the first and the last piece from sharing characters: "ab*ba" must not
    // match "aba", which starts with "ab" and ends with "ba".
    if (value.size() < first.size() + last.size() || !value.starts_with(first) ||
        !value.ends_with(last)) {
        return false;
    }
    // Between the fixed ends, taking each middle piece at its leftmost place never loses a match.
    const std::string_view middle = value.substr(0, value.size() - last.size());
    // The search starts behind the first piece and continues behind each hit. With the pieces
    // "/a/", "/b/" and "", the value "/a/x/b/y" is searched from 3 and hits at 4, so it matches;
    // in "/a/b/y" the "/b/" begins at 2, before the start, so it does not.
    std::size_t position = first.size();
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        const std::size_t found = middle.find(pieces_[i], position);
        if (found == std::string_view::npos) return false;
        position = found + pieces_[i].size();
    }
    return true;
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view constructor_string) {
    auto init = ConstructorStringParser(constructor_string).parse();
    if (!init) return std::unexpected(init.error());
    if (!init->protocol) {
        return std::unexpected("relative URL pattern without a base URL: " +
                               quoted(constructor_string));
    }
    process_a_pattern_init(*init);
    // Fills each unset component with a wildcard, so the code below can dereference all eight
    // without checks.
    for (std::optional<std::string>* component :
         {&init->protocol, &init->username, &init->password, &init->hostname, &init->port,
          &init->pathname, &init->search, &init->hash}) {
        if (!*component) *component = "*";
    }
    if (const auto default_port_number = default_port(*init->protocol);
        is_special_scheme(*init->protocol) && default_port_number &&
        *init->port == std::to_string(*default_port_number)) {
        init->port = "";
    }

    UrlPattern pattern;
    auto protocol = compile_a_component("protocol", *init->protocol, canonicalize_a_protocol, "");
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    pattern.protocol_ = std::move(*protocol);

    // Hierarchical paths of special schemes put the "/" before a wildcard into its prefix.
    const bool special = protocol_component_matches_a_special_scheme(pattern.protocol_);
    const bool ipv6 = hostname_pattern_is_an_ipv6_address(*init->hostname);
    // Set only when the protocol has no wildcard. It is a view, so the piece it points into must
    // stay unchanged until the port has been compiled.
    std::optional<std::string_view> literal_protocol;
    if (const auto& pieces = pattern.protocol_.pieces(); pieces.size() == 1 && !pieces[0].empty()) {
        literal_protocol = pieces[0];
    }
    const auto canonicalize_a_port_of_this_protocol = [&](std::string_view value) {
        return canonicalize_a_port(value, literal_protocol);
    };
    // The inputs are references into init, and the parser refers to the callback stored here, so
    // init and this table have to live until the loop ends. A special protocol gets the
    // hierarchical path rules and the prefix "/", any other the opaque path rules and no prefix.
    const struct {
        Component UrlPattern::*target;
        std::string_view name;
        const std::string& input;
        EncodingCallback encoding_callback;
        std::string_view prefix_code_point;
    } components[] = {
        {&UrlPattern::username_, "username", *init->username, canonicalize_a_username, ""},
        {&UrlPattern::password_, "password", *init->password, canonicalize_a_password, ""},
        {&UrlPattern::hostname_, "hostname", *init->hostname,
         ipv6 ? canonicalize_an_ipv6_hostname : canonicalize_a_hostname, ""},
        {&UrlPattern::port_, "port", *init->port, canonicalize_a_port_of_this_protocol, ""},
        {&UrlPattern::pathname_, "pathname", *init->pathname,
         special ? canonicalize_a_pathname : canonicalize_an_opaque_pathname, special ? "/" : ""},
        {&UrlPattern::search_, "search", *init->search, canonicalize_a_search, ""},
        {&UrlPattern::hash_, "hash", *init->hash, canonicalize_a_hash, ""},
    };
    for (const auto& component : components) {
        auto compiled =
            compile_a_component(component.name, component.input, component.encoding_callback,
                                component.prefix_code_point);
        // Stops at the first bad component, so a pattern with several errors reports the one that
        // comes first in the table.
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        pattern.*component.target = std::move(*compiled);
    }
    return pattern;
}

// All eight components must match. scheme() has no trailing ":", but search() and hash() carry
// their delimiter, which the compiled patterns do not, so it is cut off first.
bool UrlPattern::matches(const Url& url) const {
    return protocol_.matches(url.scheme()) && username_.matches(url.username()) &&
           password_.matches(url.password()) && hostname_.matches(url.hostname()) &&
           port_.matches(url.port()) && pathname_.matches(url.pathname()) &&
           search_.matches(without_leading(url.search(), '?')) &&
           hash_.matches(without_leading(url.hash(), '#'));
}

// Parsed without a base, so a relative or malformed address does not match any pattern, not even
// one made of wildcards.
bool UrlPattern::matches(std::string_view address) const {
    const auto url = Url::parse(address);
    return url && matches(*url);
}

}  // namespace kestrune::url
