// Package signatures made by the real minisign tool (in-process, in its formats, on Windows),
// checked by the updater.
#include <gtest/gtest.h>

#include "app/update/signature.hpp"
#include "update_support.hpp"

namespace kestrune::app::update {
namespace {

using testing::update::base64;
using testing::update::MinisignKey;
using testing::update::Mode;

// Signs packages, alters the package, signature, version or key, and checks the verdict and
// message of `verify_package`. The fixture holds two key pairs: signatures are checked against
// `key_`, and `other_key_` signs as a stranger. Keys and signatures are base64 of whole files, so
// `decode` opens them for editing and `base64` wraps them again. `decode` stops at the first
// character outside the alphabet and returns the bytes before it, which lets it read one line from
// the front of a longer text. Outside Windows, a last test hands in-process signatures to the
// `minisign` program.
std::string decode(std::string_view text) {
    // Base64 never decodes to more bytes than it has characters, so the text's size is room
    // enough.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                      text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    // Drops the zero bytes beyond what was decoded; `length` is also set when decoding ends early
    // at a line break.
    bytes.resize(length);
    return bytes;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // `from` must occur in the text: otherwise `find` gives `npos` and `replace` throws
    // `std::out_of_range`. Only the first occurrence changes.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The key pairs are made once for the suite, since outside Windows each one starts a `minisign`
// process and keeps its own folder.
class UpdateSignature : public ::testing::Test {
  protected:
    // Runs before the suite's first test. Making the keys here, not in static initialisers, means
    // a run that filters these tests out makes none.
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_key_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
    }
    static MinisignKey* key_;
    static MinisignKey* other_key_;
};
MinisignKey* UpdateSignature::key_ = nullptr;
MinisignKey* UpdateSignature::other_key_ = nullptr;

// A signed version is compared without its leading `v`, but build metadata counts: `1.0.4+b1` is
// not `1.0.4`. Edits to the untrusted comment leave the result unchanged, since no signature
// covers it.
TEST_F(UpdateSignature, AcceptsOnlyTheSignedPackageAndVersion) {
    const std::string package = "MZ" + std::string(70'000, 'k');
    // Ends in `version:` so that a row can append the version to be signed; tabs separate the
    // fields.
    const std::string comment = "timestamp:1700000000\tfile:Kestrune_1.0.4_x64-setup.exe\tversion:";
    const std::string prehashed = key_->sign(package, comment + "1.0.4");
    const std::string legacy = key_->sign(package, comment + "1.0.4", Mode::Legacy);
    // Confirms that the two modes really differ: the outer base64 opens the file, the cut skips
    // its first line, and the decoded signature line starts with `ED` for prehashed or `Ed` for
    // legacy.
    ASSERT_EQ(decode(decode(prehashed).substr(decode(prehashed).find('\n') + 1)).substr(0, 2),
              "ED");
    ASSERT_EQ(decode(decode(legacy).substr(decode(legacy).find('\n') + 1)).substr(0, 2), "Ed");

    std::string flipped = package;
    // Index 40,000 lies in the run of `k`, and the flip turns that byte into `j` with the size
    // unchanged.
    flipped[40'000] ^= 0x01;
    // Kept decoded for the rows that edit it. The `three lines` row searches back from `size() -
    // 2` to skip the final newline, so the cut falls after the third line.
    const std::string signature_file = decode(prehashed);
    const struct {
        std::string_view name;
        std::string package;
        std::string signature;
        // The row with the edited trusted comment announces 1.0.5 as well, so the versions agree
        // and the refusal must come from the comment's own signature.
        std::string announced;
        std::string error;  // empty: verifies
    } cases[] = {
        {"prehashed", package, prehashed, "1.0.4", ""},
        {"legacy", package, legacy, "1.0.4", ""},
        {"signed with a v", package, key_->sign(package, comment + "v1.0.4"), "1.0.4", ""},
        {"no version field", package, key_->sign(package, "timestamp:1700000000"), "1.0.4", ""},
        {"flipped byte, prehashed", flipped, prehashed, "1.0.4",
         "the signature does not match the package"},
        {"flipped byte, legacy", flipped, legacy, "1.0.4",
         "the signature does not match the package"},
        {"truncated package", package.substr(0, package.size() - 1), prehashed, "1.0.4",
         "the signature does not match the package"},
        {"another version announced", package, prehashed, "1.0.5",
         "The update was signed for version 1.0.4 but the update endpoint announced version "
         "1.0.5. The update endpoint's response may have been tampered with."},
        {"build metadata differs", package, key_->sign(package, comment + "1.0.4+b1"), "1.0.4",
         "The update was signed for version 1.0.4+b1 but the update endpoint announced version "
         "1.0.4. The update endpoint's response may have been tampered with."},
        {"trusted comment edited", package,
         base64(replaced(signature_file, "version:1.0.4", "version:1.0.5")), "1.0.5",
         "the signature of the trusted comment does not verify"},
        {"untrusted comment edited", package,
         base64(replaced(signature_file, "signature from", "firma de")), "1.0.4", ""},
        {"another key", package, other_key_->sign(package, comment + "1.0.4"), "1.0.4",
         "the package was signed with another key"},
        {"not base64", package, "%%%" + prehashed, "1.0.4",
         "failed to decode the signature: it is not base64 text; the signature must be the whole "
         "contents of the .minisig file that the release tool makes for the package"},
        {"three lines", package,
         base64(
             signature_file.substr(0, signature_file.rfind('\n', signature_file.size() - 2) + 1)),
         "1.0.4",
         "failed to decode the signature: a signature file has four lines; the signature must be "
         "the whole contents of the .minisig file that the release tool makes for the package"},
        {"the file's base64 lines alone", package, decode(prehashed), "1.0.4",
         "failed to decode the signature: it is not base64 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verified = verify_package(c.package, c.signature, key_->public_key(),
                                             c.announced, SignedVersion::Optional);
        if (c.error.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error();
        } else {
            ASSERT_FALSE(verified.has_value());
            // Only the beginning is compared, so a row may leave out explanatory text that
            // follows.
            EXPECT_TRUE(verified.error().starts_with(c.error)) << verified.error();
        }
    }
}

// `Required` turns a missing version field, which `Optional` lets through, into an error. The same
// package signed with `version:1.0.4` then verifies, so the field is what decides.
TEST_F(UpdateSignature, RequiredSignedVersion) {
    const std::string package = "MZ";
    const auto without = verify_package(package, key_->sign(package, "timestamp:1"),
                                        key_->public_key(), "1.0.4", SignedVersion::Required);
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error(),
              "the signature's trusted comment names no version, and a signed version is required");
    EXPECT_TRUE(verify_package(package, key_->sign(package, "timestamp:1\tversion:1.0.4"),
                               key_->public_key(), "1.0.4", SignedVersion::Required));
}

TEST_F(UpdateSignature, RefusesMalformedPublicKeys) {
    const std::string package = "MZ";
    // A valid signature, so that a refusal comes from the key text.
    const std::string signature = key_->sign(package, "version:1.0.4");
    const std::string key_file = decode(key_->public_key());
    // The second line alone: without the comment line above it the key is refused, although its
    // own bytes are intact.
    const std::string key_line = key_file.substr(key_file.find('\n') + 1);
    const struct {
        std::string key;
        // `RWQ=` decodes to the two bytes `Ed`, not the 42 made of 2 for the algorithm, 8 for the
        // key id and 32 for the key. Changing `RW` to `RU` turns `Ed` into `ED` with the length
        // still right.
        std::string_view error;
    } cases[] = {
        {"not base64!", "failed to decode the public key: it is not base64 text"},
        {base64(key_line), "failed to decode the public key: it must hold a minisign public key"},
        {base64(key_file.substr(0, key_file.find('\n') + 1) + "RWQ=\n"),
         "failed to decode the public key: the key line is not base64 of 42 bytes"},
        {base64(replaced(key_file, "RW", "RU")),
         "failed to decode the public key: the key is not an Ed25519 minisign key"},
    };
    for (const auto& c : cases) {
        const auto verified =
            verify_package(package, signature, c.key, "1.0.4", SignedVersion::Optional);
        ASSERT_FALSE(verified.has_value()) << c.error;
        EXPECT_TRUE(verified.error().starts_with(c.error)) << verified.error();
    }
}

#ifndef _WIN32
// The Windows tests sign in-process; the real minisign accepts what that signer makes.
TEST(UpdateSignatureTestSigner, MakesWhatMinisignVerifies) {
    const testing::update::InProcessMinisignKey key;
    testing::update::ScratchFolder folder;
    const auto file = folder.path() / "package";
    testing::update::write_file(file, "MZ" + std::string(5000, 'x'));
    testing::update::write_file(folder.path() / "key.pub", key.public_key_file_text());
    for (const Mode mode : {Mode::Prehashed, Mode::Legacy}) {
        // Read back from disk, so that the signed bytes are the ones `minisign` will read.
        const std::string package = testing::update::read_file(file);
        // `minisign -V` looks for the package's name with `.minisig` added, and expects the plain
        // file text, not the base64 form the updater takes. The second mode overwrites the first
        // one's signature.
        testing::update::write_file(folder.path() / "package.minisig",
                                    key.signature_file_text(package, "version:1.1.0", mode));
        EXPECT_TRUE(testing::update::run_quietly({"minisign", "-V", "-q", "-p",
                                                  (folder.path() / "key.pub").string(), "-m",
                                                  file.string()}))
            << (mode == Mode::Prehashed ? "prehashed" : "legacy");
    }
    // A changed package is refused, so the check above means something.
    testing::update::write_file(file, "MZ" + std::string(5000, 'y'));
    // The signature still in the folder is the legacy one from the last pass, made for the `x`
    // bytes. The new package has the same length, so the refusal rests on content alone.
    EXPECT_FALSE(testing::update::run_quietly(
        {"minisign", "-V", "-q", "-p", (folder.path() / "key.pub").string(), "-m", file.string()}));
}
#endif

}  // namespace
}  // namespace kestrune::app::update
