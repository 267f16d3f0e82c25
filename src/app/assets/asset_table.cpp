#include "app/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kestrune::app::assets {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
    Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    // Sized to the stored length first: right for the fonts and the logo, which brotli cannot
    // shrink; the text files grow the buffer a few times.
    std::string out(stream.size(), '\0');
    std::size_t written = 0;
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    for (;;) {
        if (written == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 1024));
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        std::size_t available_out = out.size() - written;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what was stored.
                if (available_in != 0) return std::nullopt;
                out.resize(written);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is given at once
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> find_asset(const AssetTable& table, std::string_view key) {
    // Six entries: a linear scan beats any index.
    for (const auto& asset : table.assets) {
        if (asset.key == key) return decompress(asset.brotli);
    }
    return std::nullopt;
}

std::vector<HashSource> hashes_for(const AssetTable& table, std::string_view key) {
    std::vector<HashSource> sources(table.global_hashes.begin(), table.global_hashes.end());
    for (const auto& page : table.page_hashes) {
        if (page.key == key)
            sources.insert(sources.end(), page.sources.begin(), page.sources.end());
    }
    return sources;
}

}  // namespace kestrune::app::assets
