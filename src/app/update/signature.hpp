// Minisign signatures over update packages, checked with libsodium: the public key and the
// signature as the configuration and the manifest carry them (base64 of the whole key or
// signature file), and the check that the signature names the announced version.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
    Legacy,     // "Ed": Ed25519 over the package bytes
    Prehashed,  // "ED": Ed25519 over the BLAKE2b-512 hash of the package bytes
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over `signature` + `trusted_comment`
};

// The BLAKE2b-512 hash of a package, which a prehashed signature signs.
using PackageDigest = std::array<std::uint8_t, 64>;

// Hashes a package piece by piece as it arrives, so that checking a prehashed signature at the
// end costs no pass over the whole package.
class PackageHasher {
  public:
    PackageHasher();
    void add(std::string_view bytes);
    PackageDigest finish();

  private:
    // libsodium's BLAKE2b state, kept here without its header.
    alignas(64) std::array<unsigned char, 384> state_{};
};

// `text` is base64 of a public key file: an untrusted comment line, then base64 of "Ed", the key
// id and the Ed25519 key.
std::expected<PublicKey, std::string> decode_public_key(std::string_view text);

// `text` is base64 of a signature file's four lines. Errors say that decoding failed and that
// the signature must be the whole contents of the .minisig file.
std::expected<Signature, std::string> decode_signature(std::string_view text);

enum class SignedVersion { Optional, Required };

// Checks the package against the signature and the key, then the version named in the trusted
// comment ("version:<v>" among its tab-separated fields) against `announced_version`. A prehashed
// signature is checked against `digest` when given (the package's hash, taken as it arrived),
// otherwise against the package's hash computed here.
std::expected<void, std::string> verify_package(std::string_view package,
                                                std::string_view signature_text,
                                                std::string_view public_key_text,
                                                std::string_view announced_version,
                                                SignedVersion signed_version,
                                                const std::optional<PackageDigest>& digest = {});

// The first "version:" field of a trusted comment, leading "v"s removed; none when there is
// no such field.
std::optional<std::string> signed_version_of(std::string_view trusted_comment);

}  // namespace kestrune::app::update
