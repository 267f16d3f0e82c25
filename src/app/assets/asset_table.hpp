// The launcher page's files, compiled in as brotli streams, and the Content-Security-Policy hash
// sources recorded when they were embedded. The table itself is generated at build time by
// tools/embed-assets; tests pass tables of their own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::assets {

enum class HashKind { Script, Style };

struct HashSource {
    HashKind kind;
    std::string_view source;  // "'sha256-<base64>'"
};

struct EmbeddedAsset {
    std::string_view key;  // "/img/logo.webp": matched exactly and case-sensitively
    std::span<const unsigned char> brotli;
};

struct PageHashes {
    std::string_view key;
    std::span<const HashSource> sources;  // the page's inline scripts and styles
};

struct AssetTable {
    std::span<const EmbeddedAsset> assets;
    std::span<const HashSource> global_hashes;  // apply to every HTML response
    std::span<const PageHashes> page_hashes;
};

// The table generated from ui/ at build time.
const AssetTable& embedded_assets();

// The decompressed bytes of `key`, decompressed anew on every call; a missing key and a stream
// that does not decompress are both nothing.
std::optional<std::string> find_asset(const AssetTable& table, std::string_view key);

// The global hash sources followed by those of the page `key`.
std::vector<HashSource> hashes_for(const AssetTable& table, std::string_view key);

}  // namespace kestrune::app::assets
