/*
 * Checks that an update package was signed with the expected key and for the announced version.
 * verify_package decodes the key and the signature, compares their key ids, then verifies two
 * signatures: one over the package or its hash, one over the first signature and the trusted
 * comment. Only after the second is the version in that comment compared with the announced one.
 * PackageHasher computes the package's hash piece by piece, and its result can be handed to
 * verify_package; it takes one construction, any number of add calls and one finish.
 */
#include "app/update/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "app/update/versions.hpp"
#include "text/utf8.hpp"

namespace kestrune::app::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kSignatureHelp =
    "; the signature must be the whole contents of the .minisig file that the release tool "
    "makes for the package";

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

// Runs sodium_init once and remembers the result. It returns 1 when the library was already
// initialised, which counts as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict standard base64 (padding required, no whitespace).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Room for the longest result: each four characters give at most three bytes, and the extra
    // three cover an incomplete group.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at a character outside the alphabet without
    // reporting an error, so the text is accepted only if the end was reached.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The lines of a key or signature file; "\r\n" counts as a line break too, and the final line
// break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final break adds no line: "a\r\nb\n" gives "a" and "b". A further "\n" would add an empty
    // line and upset the callers' line counts.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// As minisign prints key ids: the eight bytes as one little-endian number in hexadecimal.
std::string key_id_text(const KeyId& id) {
    std::string text;
    char digits[3];
    // Last byte first: the bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        std::snprintf(digits, sizeof digits, "%02X", *byte);
        text += digits;
    }
    return text;
}

// hash_state treats plain bytes as libsodium's state; the build fails here if that state outgrows
// the 384 bytes or needs stricter alignment than 64.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

crypto_generichash_state* hash_state(std::array<unsigned char, 384>& storage) {
    return reinterpret_cast<crypto_generichash_state*>(storage.data());
}

}  // namespace

PackageHasher::PackageHasher() {
    // A constructor has no result to report a failure in; verify_package tests sodium_ready again
    // and returns the error.
    static_cast<void>(sodium_ready());
    // The digest length is fixed here and must match the size that finish passes.
    crypto_generichash_init(hash_state(state_), nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHasher::add(std::string_view bytes) {
    crypto_generichash_update(hash_state(state_),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash: libsodium does not allow the state to be updated or finished again after this.
PackageDigest PackageHasher::finish() {
    PackageDigest digest{};
    crypto_generichash_final(hash_state(state_), digest.data(), digest.size());
    return digest;
}

// Base64 is decoded twice: `text` is base64 of a whole key file, and the file's second line is
// base64 again. That line holds 42 bytes: a 2-byte tag, the 8-byte key id and the 32-byte key.
std::expected<PublicKey, std::string> decode_public_key(std::string_view text) {
    const auto prefix = std::string_view("failed to decode the public key: ");
    const auto file = base64_decode(text);
    if (!file) return failure(std::string(prefix) + "it is not base64 text");
    const std::string_view contents(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(contents);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return failure(std::string(prefix) +
                       "it must hold a minisign public key file: an untrusted comment line and "
                       "a key line");
    }
    const auto key = base64_decode(lines[1]);
    if (!key || key->size() != 42) {
        return failure(std::string(prefix) + "the key line is not base64 of 42 bytes");
    }
    if ((*key)[0] != 'E' || (*key)[1] != 'd') {
        return failure(std::string(prefix) + "the key is not an Ed25519 minisign key");
    }
    PublicKey decoded;
    std::copy_n(key->begin() + 2, 8, decoded.key_id.begin());
    std::copy_n(key->begin() + 10, 32, decoded.key.begin());
    return decoded;
}

std::expected<Signature, std::string> decode_signature(std::string_view text) {
    const auto fail = [](std::string_view why) {
        return failure("failed to decode the signature: " + std::string(why) +
                       std::string(kSignatureHelp));
    };
    const auto file = base64_decode(text);
    if (!file) return fail("it is not base64 text");
    const std::string_view contents(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(contents);
    if (lines.size() != 4) return fail("a signature file has four lines");
    if (!lines[0].starts_with(kUntrustedPrefix)) {
        return fail("the first line is not an untrusted comment");
    }
    if (!lines[2].starts_with(kTrustedPrefix)) {
        return fail("the third line is not a trusted comment");
    }
    const auto signature = base64_decode(lines[1]);
    // The 74 bytes are a 2-byte tag, the 8-byte key id and the 64-byte signature.
    if (!signature || signature->size() != 74) {
        return fail("the second line is not base64 of 74 bytes");
    }
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the fourth line is not base64 of 64 bytes");

    Signature decoded;
    const char tag[2] = {static_cast<char>((*signature)[0]), static_cast<char>((*signature)[1])};
    // The case of the second letter decides what was signed: "Ed" the package itself, "ED" its
    // hash.
    if (tag[0] == 'E' && tag[1] == 'd') {
        decoded.algorithm = SignatureAlgorithm::Legacy;
    } else if (tag[0] == 'E' && tag[1] == 'D') {
        decoded.algorithm = SignatureAlgorithm::Prehashed;
    } else {
        return fail("the signature algorithm is neither Ed nor ED");
    }
    std::copy_n(signature->begin() + 2, 8, decoded.key_id.begin());
    std::copy_n(signature->begin() + 10, 64, decoded.signature.begin());
    // Kept without its prefix, because the global signature covers only the text after it.
    decoded.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global->begin(), 64, decoded.global_signature.begin());
    return decoded;
}

// Goes through the tab-separated fields and takes the first that starts with "version:", so
// "timestamp:5\tversion:v1.2.0" gives "1.2.0". Without such a field there is no version.
std::optional<std::string> signed_version_of(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    while (true) {
        const auto tab = trusted_comment.find('\t');
        const std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(kField)) {
            return std::string(without_v_prefix(field.substr(kField.size())));
        }
        if (tab == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

std::expected<void, std::string> verify_package(std::string_view package,
                                                std::string_view signature_text,
                                                std::string_view public_key_text,
                                                std::string_view announced_version,
                                                SignedVersion signed_version,
                                                const std::optional<PackageDigest>& digest) {
    if (!sodium_ready()) return failure("libsodium could not be initialised");
    auto key = decode_public_key(public_key_text);
    if (!key) return failure(std::move(key.error()));
    auto signature = decode_signature(signature_text);
    if (!signature) return failure(std::move(signature.error()));

    // Tells a wrong key apart from a changed package. The id itself proves nothing; the signature
    // checks below decide.
    if (signature->key_id != key->key_id) {
        return failure("the package was signed with another key (key id " +
                       key_id_text(signature->key_id) + ", expected " + key_id_text(key->key_id) +
                       ")");
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
    PackageDigest hash{};
    const unsigned char* message = bytes;
    unsigned long long message_length = package.size();
    // A digest given by the caller stands in for hashing `package` again, so it must have been
    // computed over these same bytes. A legacy signature covers the package itself, and the digest
    // is then ignored.
    if (signature->algorithm == SignatureAlgorithm::Prehashed) {
        if (digest) {
            hash = *digest;
        } else {
            crypto_generichash(hash.data(), hash.size(), bytes, package.size(), nullptr, 0);
        }
        message = hash.data();
        message_length = hash.size();
    }
    if (crypto_sign_verify_detached(signature->signature.data(), message, message_length,
                                    key->key.data()) != 0) {
        return failure(std::string("the signature does not match the package"));
    }

    // The 64 signature bytes followed by the comment form the signed message, which ties the
    // comment to this package's signature: a comment taken from another signature file fails here.
    std::vector<unsigned char> global(signature->signature.begin(), signature->signature.end());
    global.insert(global.end(), signature->trusted_comment.begin(),
                  signature->trusted_comment.end());
    if (crypto_sign_verify_detached(signature->global_signature.data(), global.data(),
                                    global.size(), key->key.data()) != 0) {
        return failure(std::string("the signature of the trusted comment does not verify"));
    }

    const auto signed_for = signed_version_of(signature->trusted_comment);
    if (!signed_for) {
        if (signed_version == SignedVersion::Required) {
            return failure(std::string(
                "the signature's trusted comment names no version, and a signed version is "
                "required"));
        }
        return {};
    }
    const auto announced = parse_version(without_v_prefix(announced_version));
    const auto signed_parsed = parse_version(*signed_for);
    // Versions compare as parsed values when both parse, otherwise as text without the leading
    // "v".
    const bool same = announced && signed_parsed
                          ? *announced == *signed_parsed
                          : *signed_for == without_v_prefix(announced_version);
    if (!same) {
        return failure("The update was signed for version " + text::printable(*signed_for) +
                       " but the update endpoint announced version " +
                       text::printable(announced_version) +
                       ". The update endpoint's response may have been tampered with.");
    }
    return {};
}

}  // namespace kestrune::app::update
