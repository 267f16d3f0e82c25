/*
 * Chooses the proxy for a request from two sources: the environment, which is only asked whether
 * it names a proxy, and the Internet Settings, from which a proxy address is built. The settings
 * path checks the enabled flag first, then the list of direct hosts, and only then reads the
 * server text, so an empty result means a direct connection at each stage. Nothing is kept between
 * calls.
 */
#include "net/system_proxy.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "net/text.hpp"
#include "url/ascii.hpp"

namespace kestrune::net {
namespace {

std::string lowercase(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), url::to_ascii_lower);
    return result;
}

// The non-empty, trimmed pieces of `text` between `separators`.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    // The pieces are views into `text`, so its storage must outlive them. With no separator left,
    // `end` is npos and substr takes the whole rest.
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(separators);
        const std::string_view piece = trim_whitespace(text.substr(0, end));
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

// '*' matches any run of characters, everything else itself; both sides are lower case.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        // Skipping up to and including the full length lets a '*' match nothing or everything. For
        // "*.example.com" and "a.example.com", skip 1 leaves ".example.com", which matches the
        // rest of the pattern.
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (wildcard_match(pattern.substr(1), text.substr(skip))) return true;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() &&
           wildcard_match(pattern.substr(1), text.substr(1));
}

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

bool goes_direct(std::string_view override_list, std::string_view host) {
    const std::string name = lowercase(host);
    // Applied only after the loop, so "<-loopback>" counts wherever it stands in the list; another
    // entry that matches a loopback host still sends it direct.
    bool loopback_direct = true;
    for (const std::string_view entry : split(override_list, ";")) {
        const std::string pattern = lowercase(entry);
        if (pattern == "<-loopback>") {
            loopback_direct = false;
        } else if (pattern == "<local>") {
            // An IPv6 literal has no dot either; the tests for ':' and '[' keep it from passing as
            // a local name.
            if (name.find('.') == std::string::npos && name.find(':') == std::string::npos &&
                !name.starts_with('[')) {
                return true;
            }
        } else if (wildcard_match(pattern, name)) {
            return true;
        }
    }
    return loopback_direct && is_loopback(name);
}

// "host:port" as a libcurl proxy address; an address with its own scheme stays as it is.
std::string proxy_address(std::string_view server, std::string_view default_scheme) {
    if (server.find("://") != std::string_view::npos) return std::string(server);
    return std::string(default_scheme) + "://" + std::string(server);
}

}  // namespace

bool environment_names_a_proxy(std::string_view scheme) {
    std::vector<const char*> names{"all_proxy", "ALL_PROXY"};
    // libcurl reads only the lower-case http_proxy (an upper-case one can come from a CGI
    // request's Proxy header).
    if (scheme == "https") {
        names.insert(names.end(), {"https_proxy", "HTTPS_PROXY"});
    } else {
        names.push_back("http_proxy");
    }
    // A variable set to an empty string counts as unset.
    return std::ranges::any_of(names, [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    });
}

std::string proxy_for(const platform::InternetSettings& settings, std::string_view scheme,
                      std::string_view host) {
    if (!settings.proxy_enabled) return {};
    const std::string_view server = trim_whitespace(settings.proxy_server);
    if (server.empty() || goes_direct(settings.proxy_override, host)) return {};
    if (server.find('=') == std::string_view::npos) return proxy_address(server, "http");

    std::string_view socks;
    for (const std::string_view entry : split(server, "; ")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name = lowercase(trim_whitespace(entry.substr(0, equals)));
        const std::string_view value = trim_whitespace(entry.substr(equals + 1));
        if (value.empty()) continue;
        // Only the entry's name is lowered, so `scheme` must arrive in lower case.
        if (name == scheme) return proxy_address(value, "http");
        if (name == "socks") socks = value;
    }
    // The system speaks SOCKS version 4 to a "socks=" proxy.
    return socks.empty() ? std::string() : proxy_address(socks, "socks4");
}

}  // namespace kestrune::net
