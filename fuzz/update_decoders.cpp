// The updater's decoders on hostile input: minisign signatures and public keys, manifests with
// the package choice, semantic versions (which must print back as they were read, and order
// consistently), RFC 3339 dates, Content-Length values, installer kind markers, and a ZIP
// archive's stored entry names with their rule. Nothing may crash, a signature that decodes
// must not verify against a fixed key, every stored name must lie inside the input, and a
// staged release's place and time must lie inside its rollout.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/update/installer_kind.hpp"
#include "app/update/manifest.hpp"
#include "app/update/rfc3339.hpp"
#include "app/update/rollout.hpp"
#include "app/update/signature.hpp"
#include "app/update/updater.hpp"
#include "app/update/versions.hpp"
#include "app/update/zip_names.hpp"

namespace {

using namespace kestrune::app::update;

// The production public key: its secret half never signs fuzz input, so nothing may verify.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkZCRDIwMTBGNzYyQzU3RQpSV1IreFdMM0VDQzkv"
    "eUJlQ3BERDRxMFIyME5ONGZ3OXpDRmIzNXJ6Qm1XUC85ekFzbHhyOW1sdAo=";

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s\n  input: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

void check_version(std::string_view input) {
    const auto version = parse_version(input);
    if (!version) return;
    if (version->text() != input) fail("a version does not print back as it was read", input);
    const auto again = parse_version(version->text());
    if (!again || *again != *version || (*again <=> *version) != 0) {
        fail("a version does not read back equal", input);
    }
    // Against a fixed version the order must be antisymmetric.
    const auto fixed = parse_version("1.0.3-rc.1+b.7");
    if ((*version <=> *fixed) != (0 <=> (*fixed <=> *version))) {
        fail("version order is not antisymmetric", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    check_version(input);
    check_version(without_v_prefix(input));
    static_cast<void>(parse_rfc3339(input));
    static_cast<void>(usable_content_length(input));
    static_cast<void>(kind_from_marker(input, OperatingSystem::Windows));
    static_cast<void>(decode_public_key(input));
    static_cast<void>(signed_version_of(input));

    if (auto signature = decode_signature(input)) {
        if (verify_package("MZ", input, kKey, "1.0.0", SignedVersion::Optional)) {
            fail("a forged signature verified", input);
        }
    }

    if (auto names = stored_names(input)) {
        for (const StoredName& name : *names) {
            if (name.bytes.data() < input.data() ||
                name.bytes.data() + name.bytes.size() > input.data() + input.size()) {
                fail("a stored name lies outside the archive", input);
            }
            static_cast<void>(name_fault(name));
        }
    }

    const auto document = nlohmann::json::parse(input, nullptr, false);
    if (!document.is_discarded()) {
        if (auto manifest = read_manifest(document)) {
            static_cast<void>(pick_package(*manifest, {"windows-x86_64-nsis", "windows-x86_64"}));
            if (manifest->rollout) {
                const double place = rollout_place(input, manifest->version);
                if (!(place >= 0.0 && place < 1.0)) fail("a rollout place outside [0, 1)", input);
                const Instant time = rollout_time(*manifest->rollout, place);
                if (time < manifest->rollout->start ||
                    time > manifest->rollout->start + manifest->rollout->duration) {
                    fail("a rollout time outside the rollout", input);
                }
            }
            static_cast<void>(
                release_reaches_this_copy(manifest->rollout, manifest->minimum_version,
                                          manifest->version, Version{1, 0, 3, {}, {}}, Instant{},
                                          [&] { return std::optional<std::string>(input); }));
        }
    }
    return 0;
}
