/*
 * Generates the game's data on demand instead of storing it, and serves it as a manifest and
 * numbered chunks. The manifest hashes the output of the same chunk function that answers
 * downloads, so the two agree as long as that function depends on nothing but the index and the
 * total size. Chunk requests first pass through the hold, which other requests switch on and off
 * under its mutex.
 */
#include "game_data.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrune::devportal {

namespace {

using Json = nlohmann::ordered_json;

// SplitMix64: fast, and good enough that the data does not compress.
std::uint64_t next(std::uint64_t& state) {
    // Unsigned wrap-around is part of the algorithm. The caller owns the state, so equal seeds
    // give equal sequences.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        std::fprintf(stderr, "devportal: SHA-256 is not available\n");
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Two digits a byte, high half first: 0xA7 becomes "a7", and the 32-byte digest 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

void no_store(httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
}

}  // namespace

std::size_t GameData::chunk_count() const {
    // Rounds up: 2,500,000 bytes make 3 chunks, the last of 402,848 bytes.
    return static_cast<std::size_t>((total_bytes_ + kChunkBytes - 1) / kChunkBytes);
}

std::string GameData::chunk_name(std::size_t index) {
    char name[32];
    // Must keep matching the chunk route's pattern below. The longest 64-bit index needs 31 bytes
    // with the terminator.
    std::snprintf(name, sizeof name, "trozo-%04zu.bin", index);
    return name;
}

// The index must be below chunk_count(), or the unsigned subtraction wraps.
std::string GameData::chunk(std::size_t index) const {
    const std::uint64_t start = index * kChunkBytes;
    const std::uint64_t size = std::min(kChunkBytes, total_bytes_ - start);
    std::string bytes(size, '\0');
    // The multiplier is odd, so different indexes give different seeds. Changing either constant
    // changes the chunks, their hashes and the version, and stored copies stop matching.
    std::uint64_t state = 0x4B657374'72756E65ULL ^ (index * 0xD1B54A32D192ED03ULL);
    for (std::uint64_t i = 0; i < size; i += 8) {
        std::uint64_t word = next(state);
        // Shifts put the low byte first on any machine; the second bound cuts the last word when
        // size is no multiple of 8.
        for (std::uint64_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
    }
    return bytes;
}

const std::string& GameData::manifest() const {
    // Simultaneous first requests wait here for one build; later ones reuse the text.
    std::call_once(manifest_once_, [this] {
        Json chunks = Json::array();
        std::string all_hashes;
        for (std::size_t i = 0; i < chunk_count(); ++i) {
            std::string bytes = chunk(i);
            std::string hash = sha256_hex(bytes);
            all_hashes += hash;
            chunks.push_back(
                {{"nombre", chunk_name(i)}, {"bytes", bytes.size()}, {"sha256", hash}});
        }
        // Hashing the joined chunk hashes, in order, ties the version to the content.
        Json document = {{"version", sha256_hex(all_hashes).substr(0, 16)},
                         {"total", total_bytes_},
                         {"trozos", std::move(chunks)}};
        manifest_ = document.dump();
    });
    return manifest_;
}

void ChunkHold::set(bool on) {
    {
        std::lock_guard lock(mutex_);
        // After stop(), a late request to turn the hold on has no effect.
        on_ = on && !stopped_;
    }
    changed_.notify_all();
}

// The inner scope frees the mutex before set() locks it again; holding it across that call would
// deadlock.
void ChunkHold::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    set(false);
}

void install_game_data(httplib::Server& server, std::uint64_t total_bytes, const RequestLog& log,
                       ChunkHold& hold) {
    // Both handlers share this object, and their copies of the pointer keep it alive after this
    // function returns.
    auto data = std::make_shared<const GameData>(total_bytes);
    // The servers listen on loopback only, so only this machine can flip the switch.
    server.Post(R"(/control/(retener|soltar)-trozos)",
                [&hold](const httplib::Request& request, httplib::Response& response) {
                    hold.set(request.matches[1] == "retener");
                    response.status = 204;
                });
    server.Get(R"(/datos/manifiesto\.json)",
               [data](const httplib::Request&, httplib::Response& response) {
                   no_store(response);
                   response.set_content(data->manifest(), "application/json");
               });
    server.Get(R"(/datos/trozo-(\d{4})\.bin)",
               [data, &log, &hold](const httplib::Request& request, httplib::Response& response) {
                   // Logged on arrival: a watcher of the log must see the request while it waits.
                   hold.wait_while_on([&] { log.unanswered(request); });
                   const std::string number = request.matches[1];
                   std::size_t index = 0;
                   std::from_chars(number.data(), number.data() + number.size(), index);
                   // Checked before chunk(), whose size calculation needs a valid index. The empty
                   // body lets the site's error handler supply the page.
                   if (index >= data->chunk_count()) {
                       response.status = 404;  // the site's page for unknown addresses
                       return;
                   }
                   no_store(response);
                   response.set_content(data->chunk(index), "application/octet-stream");
               });
}

}  // namespace kestrune::devportal
