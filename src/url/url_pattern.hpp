// WHATWG URL Pattern, built from one constructor string and limited to literal text and "*"
// wildcards: what the permission table needs to say which remote pages may call a command.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.hpp"

namespace kestrune::url {

class UrlPattern {
  public:
    // One component: the pattern string the URL Pattern API shows ("/*", "juego.kestrune.ar")
    // and the literal pieces between its wildcards ("/a/*" gives {"/a/", ""}; no wildcard gives
    // one piece, matched exactly).
    class Component {
      public:
        Component() = default;
        Component(std::string pattern_string, std::vector<std::string> pieces)
            : pattern_string_(std::move(pattern_string)), pieces_(std::move(pieces)) {}

        const std::string& pattern_string() const { return pattern_string_; }
        const std::vector<std::string>& pieces() const { return pieces_; }
        bool matches(std::string_view value) const;

      private:
        std::string pattern_string_;
        std::vector<std::string> pieces_;
    };

    // Errors are lower-case texts: "relative URL pattern without a base URL: ...",
    // "unsupported URL pattern syntax in pathname: ...", "invalid URL pattern in hostname: ...".
    static std::expected<UrlPattern, std::string> compile(std::string_view constructor_string);

    bool matches(const Url& url) const;
    // Parses `address` first; an address that does not parse matches nothing.
    bool matches(std::string_view address) const;

    const std::string& protocol() const { return protocol_.pattern_string(); }
    const std::string& username() const { return username_.pattern_string(); }
    const std::string& password() const { return password_.pattern_string(); }
    const std::string& hostname() const { return hostname_.pattern_string(); }
    const std::string& port() const { return port_.pattern_string(); }
    const std::string& pathname() const { return pathname_.pattern_string(); }
    const std::string& search() const { return search_.pattern_string(); }
    const std::string& hash() const { return hash_.pattern_string(); }

  private:
    Component protocol_;
    Component username_;
    Component password_;
    Component hostname_;
    Component port_;
    Component pathname_;
    Component search_;
    Component hash_;
};

}  // namespace kestrune::url
