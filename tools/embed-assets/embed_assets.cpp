// Build-time generator of the embedded asset table: reads the launcher page's files, fills the
// page's placeholders, compresses every file with brotli and writes a C++ source holding the
// table and the Content-Security-Policy hash lists.
//
//   kestrune_embed_assets --output FILE [--replace NAME=VALUE]... [--script-hash KEY]...
//                         KEY=PATH...
//
// KEY is the asset's address path ("/index.html"). --replace fills {{NAME}} in the HTML assets;
// --script-hash adds the SHA-256 hash source of that asset to the list every page gets.
#include <brotli/encode.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/escape_html.hpp"

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string key;
    fs::path path;
};

struct Options {
    fs::path output;
    std::vector<std::pair<std::string, std::string>> replacements;
    std::vector<std::string> script_hash_keys;
    std::vector<Input> inputs;
};

struct Asset {
    std::string key;
    std::size_t original_size = 0;
    std::string compressed;
};

template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

// The runtime forms keys by joining non-empty components with "/", so any other spelling could
// never be found.
bool is_valid_key(std::string_view key) {
    if (key.size() < 2 || key.front() != '/' || key.back() == '/') return false;
    if (key.find('\\') != std::string_view::npos) return false;
    return key.find("//") == std::string_view::npos;
}

Result<Options> parse_arguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        const bool takes_value =
            argument == "--output" || argument == "--replace" || argument == "--script-hash";
        if (takes_value) {
            if (i + 1 >= argc) return failure(std::string(argument) + " needs a value");
            std::string_view value = argv[++i];
            if (argument == "--output") {
                options.output = value;
            } else if (argument == "--script-hash") {
                options.script_hash_keys.emplace_back(value);
            } else {
                auto equals = value.find('=');
                if (equals == std::string_view::npos || equals == 0)
                    return failure("--replace needs NAME=VALUE, got " + std::string(value));
                options.replacements.emplace_back(value.substr(0, equals),
                                                  value.substr(equals + 1));
            }
            continue;
        }
        auto equals = argument.find('=');
        if (equals == std::string_view::npos)
            return failure("expected KEY=PATH, got " + std::string(argument));
        Input input{std::string(argument.substr(0, equals)), fs::path(argument.substr(equals + 1))};
        if (!is_valid_key(input.key)) return failure("invalid asset key " + input.key);
        for (const auto& other : options.inputs) {
            if (other.key == input.key) return failure("asset key given twice: " + input.key);
        }
        options.inputs.push_back(std::move(input));
    }
    if (options.output.empty()) return failure("--output is required");
    if (options.inputs.empty()) return failure("no assets given");
    for (const auto& key : options.script_hash_keys) {
        bool known = false;
        for (const auto& input : options.inputs)
            known = known || input.key == key;
        if (!known) return failure("--script-hash names no asset: " + key);
    }
    return options;
}

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure("cannot read " + path.string());
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return failure("cannot read " + path.string());
    return bytes;
}

// The values land in markup (attributes and text), so they are escaped for it.
using kestrune::tools::escape_html;

// A placeholder left in the page would ship as a broken link, so it stops the build.
Result<std::string> fill_placeholders(
    std::string text, const std::vector<std::pair<std::string, std::string>>& replacements,
    std::string_view key) {
    for (const auto& [name, value] : replacements) {
        const std::string placeholder = "{{" + name + "}}";
        const std::string escaped = escape_html(value);
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + escaped.size())) {
            text.replace(at, placeholder.size(), escaped);
        }
    }
    for (auto open = text.find("{{"); open != std::string::npos; open = text.find("{{", open + 2)) {
        std::size_t end = open + 2;
        while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') ||
                                     (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) {
            ++end;
        }
        if (end > open + 2 && text.compare(end, 2, "}}") == 0)
            return failure(std::string(key) + " has an unfilled placeholder " +
                           text.substr(open, end + 2 - open));
    }
    return text;
}

Result<std::string> compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    // Quality 11 and the largest standard window: the build pays once, every start reads less.
    // The large-window extension is not used, since its streams are not standard brotli.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        return failure("brotli could not compress");
    }
    out.resize(size);
    return out;
}

// "'sha256-" + standard Base64 (padded) of the digest + "'".
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char
        base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string generate(const std::vector<Asset>& assets, const std::vector<std::string>& hashes,
                     const std::vector<std::string>& pages) {
    std::ostringstream out;
    out << "// Generated by tools/embed-assets from the launcher page's files; do not edit.\n"
           "#include \"app/assets/asset_table.hpp\"\n\n"
           "namespace kestrune::app::assets {\nnamespace {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const Asset& asset = assets[i];
        out << "\n// " << asset.key << ": " << asset.original_size << " bytes, "
            << asset.compressed.size() << " stored.\nconstexpr unsigned char kAsset" << i
            << "[] = {";
        for (std::size_t b = 0; b < asset.compressed.size(); ++b) {
            if (b % 24 == 0) out << "\n    ";
            out << static_cast<unsigned>(static_cast<unsigned char>(asset.compressed[b])) << ',';
        }
        out << "\n};\n";
    }
    out << "\nconstexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        out << "    {" << cpp_string(assets[i].key) << ", kAsset" << i << "},\n";
    out << "};\n";
    // A zero-length array is ill-formed, so an empty list is an empty span instead.
    if (!hashes.empty()) {
        out << "\nconstexpr HashSource kGlobalHashes[] = {\n";
        for (const auto& hash : hashes)
            out << "    {HashKind::Script, " << cpp_string(hash) << "},\n";
        out << "};\n";
    }
    // Every page gets an empty list of its own: the pages carry no inline script or style.
    if (!pages.empty()) {
        out << "\nconstexpr PageHashes kPageHashes[] = {\n";
        for (const auto& page : pages)
            out << "    {" << cpp_string(page) << ", {}},\n";
        out << "};\n";
    }
    out << "\nconstexpr AssetTable kTable{kAssets, " << (hashes.empty() ? "{}" : "kGlobalHashes")
        << ", " << (pages.empty() ? "{}" : "kPageHashes") << "};\n\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n    return kTable;\n}\n\n"
        << "}  // namespace kestrune::app::assets\n";
    return out.str();
}

Result<void> run(const Options& options) {
    if (sodium_init() < 0) return failure("libsodium could not start");
    std::vector<Asset> assets;
    std::vector<std::string> hashes;
    std::vector<std::string> pages;
    for (const auto& input : options.inputs) {
        auto bytes = read_file(input.path);
        if (!bytes) return failure(bytes.error());
        if (input.key.ends_with(".html")) {
            auto filled = fill_placeholders(std::move(*bytes), options.replacements, input.key);
            if (!filled) return failure(filled.error());
            bytes = std::move(*filled);
            pages.push_back(input.key);
        }
        // The hash is of the exact bytes served, hence after any filling.
        for (const auto& key : options.script_hash_keys) {
            if (key == input.key) hashes.push_back(sha256_source(*bytes));
        }
        auto compressed = compress(*bytes);
        if (!compressed) return failure(input.key + ": " + compressed.error());
        assets.push_back({input.key, bytes->size(), std::move(*compressed)});
    }

    // Written beside the output first, so a failed write never leaves half a source behind.
    const fs::path temporary = options.output.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << generate(assets, hashes, pages);
        if (!out.flush()) return failure("cannot write " + temporary.string());
    }
    std::error_code error;
    fs::rename(temporary, options.output, error);
    if (error) return failure("cannot write " + options.output.string() + ": " + error.message());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_arguments(argc, argv);
    if (!options) {
        std::cerr << "embed-assets: " << options.error() << '\n';
        return 2;
    }
    if (auto done = run(*options); !done) {
        std::cerr << "embed-assets: " << done.error() << '\n';
        return 1;
    }
    return 0;
}
