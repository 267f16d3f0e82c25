// The app origin: request addresses resolved to the embedded page files, their content types,
// the page's Content-Security-Policy with the script hash, and the answers when an entry is
// corrupt.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/app_origin.hpp"
#include "app/assets/asset_table.hpp"
#include "app/assets/content_type.hpp"
#include "app/config/config.hpp"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using assets::AssetTable;
using assets::EmbeddedAsset;
using assets::HashKind;
using assets::HashSource;
using assets::PageHashes;
using namespace std::string_literals;

const fs::path kUiDir = KESTRUNE_UI_DIR;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> header(const shell::AppResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::span<const unsigned char> stored(std::string_view key) {
    for (const auto& asset : assets::embedded_assets().assets) {
        if (asset.key == key) return asset.brotli;
    }
    ADD_FAILURE() << "no embedded " << key;
    return {};
}

std::string embedded(std::string_view key) {
    auto bytes = assets::find_asset(assets::embedded_assets(), key);
    EXPECT_TRUE(bytes) << key;
    return bytes.value_or("");
}

// Directive name -> sources, as a policy reader sees it.
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view policy) {
    std::map<std::string, std::vector<std::string>> directives;
    std::size_t start = 0;
    while (start < policy.size()) {
        std::size_t end = std::min(policy.find(';', start), policy.size());
        std::vector<std::string> tokens;
        std::size_t at = start;
        while (at < end) {
            std::size_t space = std::min(policy.find(' ', at), end);
            if (space > at) tokens.emplace_back(policy.substr(at, space - at));
            at = space + 1;
        }
        if (!tokens.empty()) {
            EXPECT_FALSE(directives.contains(tokens[0])) << "twice: " << tokens[0];
            directives[tokens[0]].assign(tokens.begin() + 1, tokens.end());
        }
        start = end + 1;
    }
    return directives;
}

struct Route {
    std::string uri;
    std::string_view type;
    std::string_view key;  // whose bytes answer
};

TEST(AppOrigin, AddressesResolveToTheirAssets) {
    const std::string origin(config::kAppSchemeAddress);
    const std::vector<Route> routes = {
        {origin + "/", "text/html", "/index.html"},
        {origin, "text/html", "/index.html"},
        {origin + "/index.html", "text/html", "/index.html"},
        {origin + "/launcher.css", "text/css", "/launcher.css"},
        {origin + "/launcher.js", "text/javascript", "/launcher.js"},
        {origin + "/fonts/inter.woff2", "application/font-woff", "/fonts/inter.woff2"},
        {origin + "/fonts/cinzel.woff2", "application/font-woff", "/fonts/cinzel.woff2"},
        {origin + "/img/logo.webp", "image/webp", "/img/logo.webp"},
        // Unknown paths fall back to the page, typed by its bytes.
        {origin + "/ajustes", "text/html", "/index.html"},
        {origin + "/nada", "text/html", "/index.html"},
        {origin + "/img/", "text/html", "/index.html"},
        // The ".html" try.
        {origin + "/index", "text/html", "/index.html"},
        // Keys are case-sensitive; the type still follows the requested path's extension.
        {origin + "/Launcher.css", "text/css", "/index.html"},
        // Query and fragment are ignored, in either order.
        {origin + "/img/logo.webp?v=2#x", "image/webp", "/img/logo.webp"},
        {origin + "/launcher.js#a?b", "text/javascript", "/launcher.js"},
        {origin + "/?v=2", "text/html", "/index.html"},
        // Percent-decoding, "\" and empty components.
        {origin + "/%6Cauncher.css", "text/css", "/launcher.css"},
        {origin + "/fonts\\inter.woff2", "application/font-woff", "/fonts/inter.woff2"},
        {origin + "/img%5Clogo.webp", "image/webp", "/img/logo.webp"},
        {origin + "//fonts//cinzel.woff2", "application/font-woff", "/fonts/cinzel.woff2"},
        {origin + "/launcher.js/", "text/javascript", "/launcher.js"},
        // An address under another origin has no path.
        {"https://kestrune.ar/launcher.js", "text/html", "/index.html"},
        {"kestrune://otro/launcher.js", "text/html", "/index.html"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.uri);
        const auto response = serve_app_request({"GET", route.uri});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), route.type);
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), config::kAppOrigin);
        EXPECT_EQ(header(response, "Content-Security-Policy").has_value(),
                  route.key == "/index.html");
        EXPECT_TRUE(response.body == embedded(route.key)) << "not the bytes of " << route.key;
    }
}

// The generator embeds the files exactly, with the page's placeholders filled.
TEST(AppOrigin, EmbedsTheShippedFiles) {
    EXPECT_EQ(embedded("/launcher.js"), read_file(kUiDir / "launcher.js"));
    EXPECT_EQ(embedded("/launcher.css"), read_file(kUiDir / "launcher.css"));

    std::string page = read_file(kUiDir / "index.html");
    ASSERT_NE(page.find("{{PORTAL}}"), std::string::npos);
    for (auto [placeholder, value] : {std::pair{"{{PORTAL}}"s, config::kPortalOrigin},
                                      std::pair{"{{CHAT}}"s, config::kChatInvitation}}) {
        for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder))
            page.replace(at, placeholder.size(), value);
    }
    EXPECT_EQ(embedded("/index.html"), page);

    EXPECT_EQ(embedded("/fonts/inter.woff2").substr(0, 4), "wOF2");
    EXPECT_EQ(embedded("/img/logo.webp").substr(8, 4), "WEBP");
}

// The served policy is the configured one with the hash of the shipped launcher.js after 'self'.
TEST(AppOrigin, PagePolicyCarriesTheScriptHash) {
    ASSERT_GE(sodium_init(), 0);
    const std::string script = read_file(kUiDir / "launcher.js");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()),
                       script.size());
    char base64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    const std::string hash = "'sha256-"s + base64 + "'";
    ASSERT_EQ(hash.size(), 53u);

    const auto response = serve_app_request({"GET", std::string(config::kAppSchemeAddress) + "/"});
    const auto policy = header(response, "Content-Security-Policy");
    ASSERT_TRUE(policy);
    auto directives = parse_policy(*policy);
    EXPECT_EQ(directives["script-src"], (std::vector<std::string>{"'self'", hash}));
    EXPECT_EQ(directives["connect-src"],
              (std::vector<std::string>{"ipc:", "http://ipc.localhost"}));

    auto expected = parse_policy(config::kSecurityPolicy);
    expected["script-src"].push_back(hash);
    EXPECT_EQ(directives, expected);
}

// A table over the embedded streams, with hash lists of its own.
constexpr HashSource kGlobal[] = {{HashKind::Script, "'sha256-global'"}};
constexpr HashSource kPage[] = {{HashKind::Style, "'sha256-page'"}};

TEST(AppOrigin, PolicyAssembly) {
    const EmbeddedAsset entries[] = {{"/index.html", stored("/index.html")},
                                     {"/otra.html", stored("/index.html")}};
    const PageHashes pages[] = {{"/index.html", kPage}};
    const AssetTable table{entries, kGlobal, pages};

    struct Case {
        std::string_view policy;
        std::string uri;
        std::optional<std::string> header;
    };
    const std::vector<Case> cases = {
        {"default-src 'self'; script-src 'self' ipc:", "kestrune://localhost/",
         "default-src 'self'; script-src 'self' ipc: 'sha256-global'; "
         "style-src 'self' 'sha256-page'"},
        // A later duplicate replaces the earlier; 'self' is added where it is missing.
        {"script-src 'none'; img-src data:; script-src https://a", "kestrune://localhost/",
         "script-src https://a 'self' 'sha256-global'; img-src data:; "
         "style-src 'self' 'sha256-page'"},
        // Stray white space and empty parts say nothing.
        {"  style-src   'self'  data: ;; ", "kestrune://localhost/",
         "style-src 'self' data: 'sha256-page'; script-src 'self' 'sha256-global'"},
        // Another page gets only the global list.
        {"default-src 'self'", "kestrune://localhost/otra",
         "default-src 'self'; script-src 'self' 'sha256-global'"},
        // No policy configured: no header.
        {"", "kestrune://localhost/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " for " + c.uri);
        const auto response = serve_assets(table, c.policy, {"GET", c.uri});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Security-Policy"), c.header);
    }
}

// A stream that does not decompress misses, and the chain goes on to the page; without a page
// the answer is a 500 naming the decoded requested path.
TEST(AppOrigin, CorruptEntries) {
    const auto page = stored("/index.html");
    const auto script = stored("/launcher.js");
    static constexpr unsigned char kGarbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
    const auto font = stored("/fonts/inter.woff2");
    std::vector<unsigned char> trailing(font.begin(), font.end());
    trailing.push_back(0);

    const EmbeddedAsset broken_files[] = {
        {"/index.html", page},
        {"/launcher.css", kGarbage},
        {"/launcher.js", script.first(script.size() / 2)},  // truncated
        {"/fonts/inter.woff2", trailing},                   // bytes after the stream's end
    };
    const AssetTable files{broken_files, {}, {}};
    for (std::string_view path : {"/launcher.css", "/launcher.js", "/fonts/inter.woff2"}) {
        SCOPED_TRACE(path);
        const auto response = serve_assets(files, "", {"GET", "kestrune://localhost"s += path});
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(response.body == embedded("/index.html"));
    }

    const EmbeddedAsset broken_page[] = {{"/index.html", kGarbage}, {"/a", page}};
    const AssetTable no_page{broken_page, {}, {}};
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"kestrune://localhost/", "index.html"},
        {"kestrune://localhost/?a#b", "index.html"},
        {"https://kestrune.ar/a", "index.html"},
        {"kestrune://localhost//", ""},
        {"kestrune://localhost/nada/", "nada"},
        {"kestrune://localhost/x\\y", "x\\y"},
        {"kestrune://localhost/a%2", "a%2"},
        {"kestrune://localhost/%C3%B1", "\u00F1"},
        {"kestrune://localhost/%F0%9F%98%80x", "\U0001F600x"},
        // Invalid UTF-8: one U+FFFD per maximal ill-formed part.
        {"kestrune://localhost/%FFa", "\uFFFDa"},
        {"kestrune://localhost/%E2%82", "\uFFFD"},
        {"kestrune://localhost/%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
        {"kestrune://localhost/%C0%AF", "\uFFFD\uFFFD"},
    };
    for (const auto& [uri, path] : failures) {
        SCOPED_TRACE(uri);
        const auto response = serve_assets(no_page, config::kSecurityPolicy, {"GET", uri});
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(header(response, "Content-Type"), "text/plain");
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), config::kAppOrigin);
        EXPECT_FALSE(header(response, "Content-Security-Policy"));
        EXPECT_EQ(response.body, "asset not found: " + path);
    }
}

TEST(AppOrigin, ContentTypes) {
    struct Case {
        std::string_view path;
        std::string_view bytes;
        std::string_view type;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        // Text kinds by extension, whatever the bytes; the extension is lower-cased.
        {"style.CSS", "<html>", "text/css"},
        {"a.txt", "\x89PNG\r\n\x1A\n", "text/plain"},
        {"data.jsonld", "{}", "application/ld+json"},
        {"m.mjs", "", "text/javascript"},
        // Signatures, before the fallbacks.
        {"x.bin", "RIFF\x10\0\0\0WEBPVP8L"sv, "image/webp"},
        {"x.bin", "RIFF\x10\0\0\0WAVEfmt "sv, "audio/wav"},
        {"x.ico", "wOFF", "application/font-woff"},
        {"x", "\x89PNG\r\n\x1A\n", "image/png"},
        {"x", "%PDF-1.7", "application/pdf"},
        {"x.bin", "\n\t <!DOCTYPE html>", "text/html"},
        {"x.bin", "<HtMl lang=es>", "text/html"},
        {"x.bin", "<!-- x", "text/html"},
        {"x.bin", "<p>", "text/html"},
        // Near misses of the HTML starts.
        {"x.bin", "<pre>", "application/octet-stream"},
        {"x.bin", "<!--x", "application/octet-stream"},
        {"x.bin", "<a", "application/octet-stream"},
        {"x.bin", "RIFF\x10\0\0\0WEB"sv, "application/octet-stream"},
        // A text/plain match gives way to the fallbacks.
        {"x.ico", "\xEF\xBB\xBF<html>", "image/vnd.microsoft.icon"},
        {"x.MP4", "", "video/mp4"},
        {"x.rtf", "", "application/rtf"},
        // Anything else is taken for a page; the extension of a dotless path is the whole path.
        {"ajustes", "", "text/html"},
        {"a.d/css", "", "text/html"},
        {"css", "", "text/css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::string(c.bytes));
        EXPECT_EQ(assets::content_type(c.path, c.bytes), c.type);
    }
}

}  // namespace
}  // namespace kestrune::app
