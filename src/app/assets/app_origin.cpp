#include "app/assets/app_origin.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/assets/content_type.hpp"
#include "app/config/config.hpp"
#include "text/utf8.hpp"
#include "url/percent_encode.hpp"

namespace kestrune::app {
namespace {

using assets::AssetTable;
using assets::HashKind;
using assets::HashSource;

// Steps 1 to 5 of resolving a request: the requested path, without its leading "/".
std::string requested_path(std::string_view address) {
    // 1. Query and fragment are ignored.
    address = address.substr(0, address.find_first_of("?#"));
    // 2. Only addresses under the app scheme carry a path.
    std::string_view path;
    if (address.starts_with(config::kAppSchemeAddress)) {
        path = address.substr(config::kAppSchemeAddress.size());
    }
    // 3. One trailing "/".
    if (path.ends_with('/')) path.remove_suffix(1);
    // 4. Percent-decoding; what is not UTF-8 becomes U+FFFD.
    std::string decoded = text::decode_utf8_lossy(url::percent_decode(path));
    // 5. The bare origin is the page; otherwise one leading "/" goes.
    if (decoded.empty()) return "index.html";
    if (decoded.starts_with('/')) decoded.erase(0, 1);
    return decoded;
}

// "/" followed by the non-empty components of `path`, split at "/" and "\".
std::string key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            key += '/';
            key += path.substr(start, end - start);
        }
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

struct Resolved {
    std::string key;
    std::string bytes;
};

// Step 6: the path itself, as a page, as a folder's page, then the launcher page.
std::optional<Resolved> resolve(const AssetTable& table, std::string_view path) {
    const std::array candidates{std::string(path), std::string(path) + ".html",
                                std::string(path) + "/index.html", std::string("index.html")};
    for (const auto& candidate : candidates) {
        std::string key = key_of(candidate);
        if (auto bytes = assets::find_asset(table, key))
            return Resolved{std::move(key), std::move(*bytes)};
    }
    return std::nullopt;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// The configured policy with the hash sources of the page: each directive that receives a hash
// keeps or gains 'self' (a hash alone would shut out the page's own files), then the hashes.
std::string security_policy(std::string_view policy, const std::vector<HashSource>& hashes) {
    std::vector<Directive> directives;
    const auto find = [&](std::string_view name) -> Directive* {
        for (auto& directive : directives) {
            if (directive.name == name) return &directive;
        }
        return nullptr;
    };
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        start = end + 1;
        const auto first = part.find_first_not_of(" \t\n\f\r");
        if (first == std::string_view::npos) continue;
        part = part.substr(first, part.find_last_not_of(" \t\n\f\r") - first + 1);

        Directive directive;
        for (std::size_t at = 0; at <= part.size();) {
            std::size_t space = part.find(' ', at);
            if (space == std::string_view::npos) space = part.size();
            // Doubled spaces would make empty sources; they say nothing, so they are dropped.
            if (space > at) {
                std::string token(part.substr(at, space - at));
                if (directive.name.empty()) {
                    directive.name = std::move(token);
                } else {
                    directive.sources.push_back(std::move(token));
                }
            }
            at = space + 1;
        }
        // A later directive of the same name replaces the earlier one, in its place.
        if (Directive* earlier = find(directive.name)) {
            *earlier = std::move(directive);
        } else {
            directives.push_back(std::move(directive));
        }
    }

    for (auto [kind, name] : {std::pair{HashKind::Script, std::string_view("script-src")},
                              std::pair{HashKind::Style, std::string_view("style-src")}}) {
        std::vector<std::string> received;
        for (const auto& hash : hashes) {
            if (hash.kind == kind) received.emplace_back(hash.source);
        }
        if (received.empty()) continue;
        Directive* directive = find(name);
        if (!directive) directive = &directives.emplace_back(Directive{std::string(name), {}});
        bool has_self = false;
        for (const auto& source : directive->sources)
            has_self = has_self || source == "'self'";
        if (!has_self) directive->sources.emplace_back("'self'");
        directive->sources.insert(directive->sources.end(), received.begin(), received.end());
    }

    std::string header;
    for (const auto& directive : directives) {
        if (!header.empty()) header += "; ";
        header += directive.name;
        for (const auto& source : directive.sources) {
            header += ' ';
            header += source;
        }
    }
    return header;
}

shell::AppResponse failure(std::string text) {
    shell::AppResponse response;
    response.status = 500;
    response.reason = "Internal Server Error";
    response.headers = {{"Access-Control-Allow-Origin", std::string(config::kAppOrigin)},
                        {"Content-Type", "text/plain"}};
    response.body = std::move(text);
    return response;
}

}  // namespace

shell::AppResponse serve_assets(const AssetTable& table, std::string_view policy,
                                const shell::AppRequest& request) noexcept {
    // The method is not looked at: the engine only loads from the app origin.
    try {
        const std::string path = requested_path(request.uri);
        auto resolved = resolve(table, path);
        if (!resolved) return failure("asset not found: " + path);

        shell::AppResponse response;
        response.headers = {
            {"Access-Control-Allow-Origin", std::string(config::kAppOrigin)},
            {"Content-Type", std::string(assets::content_type(path, resolved->bytes))}};
        if (resolved->key.ends_with(".html")) {
            response.body = text::decode_utf8_lossy(resolved->bytes);
            if (!policy.empty()) {
                response.headers.emplace_back(
                    "Content-Security-Policy",
                    security_policy(policy, assets::hashes_for(table, resolved->key)));
            }
        } else {
            response.body = std::move(resolved->bytes);
        }
        return response;
    } catch (const std::exception& error) {
        // Out of memory is the only failure left here; it still gets an answer. Should that
        // answer fail too, noexcept ends the process rather than unwind into the engine.
        return failure(error.what());
    }
}

shell::AppResponse serve_app_request(const shell::AppRequest& request) noexcept {
    return serve_assets(assets::embedded_assets(), config::kSecurityPolicy, request);
}

}  // namespace kestrune::app
