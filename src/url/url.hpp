// WHATWG URL: the basic URL parser, the serializer and the URL API's accessors and setters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::url {

// Failure texts are short lower-case descriptions, e.g. "relative URL without a base".
using ParseError = std::string;

class Url {
  public:
    // The basic URL parser without a state override. `base` may be null.
    static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
    static std::expected<Url, ParseError> parse(std::string_view input, std::string_view base);

    // The URL API's getters ("https:", "user", "host:8080", "?q", "#f", ...).
    std::string href() const;
    std::string origin() const;
    std::string protocol() const;
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    // The URL record itself.
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    bool has_host() const { return host_.has_value(); }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    std::optional<std::uint16_t> port_number() const { return port_; }

    // The URL API's setters: each runs the parser with its state override. They return false
    // when the parser failed (the URL is then unchanged) and true otherwise, including the cases
    // where the standard silently ignores the new value.
    bool set_href(std::string_view value);
    bool set_protocol(std::string_view value);
    bool set_username(std::string_view value);
    bool set_password(std::string_view value);
    bool set_host(std::string_view value);
    bool set_hostname(std::string_view value);
    bool set_port(std::string_view value);
    bool set_pathname(std::string_view value);
    bool set_search(std::string_view value);
    bool set_hash(std::string_view value);

    friend bool operator==(const Url&, const Url&) = default;

  private:
    friend class Parser;

    bool cannot_have_credentials_or_port() const;
    std::string serialize_path() const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialized host; "" is the empty host
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The special schemes and their default ports ("file" has none).
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser: returns the serialized host. `not_special` selects the opaque-host parser.
enum class HostKind { Special, Opaque };
std::expected<std::string, ParseError> parse_host(std::string_view input, HostKind kind);

// UTS #46 ToASCII with the URL Standard's flags; `be_strict` also verifies DNS lengths.
enum class Strictness { Lenient, Strict };
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain,
                                                       Strictness strictness = Strictness::Lenient);

}  // namespace kestrune::url
