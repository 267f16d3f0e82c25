/*
 * Turns the parsed JSON of an update announcement into a checked Manifest, then picks from it the
 * download for one computer. read_manifest checks the members in a fixed order and stops at the
 * first fault, so one malformed optional member rejects the document. Entries under `platforms`
 * are stored unexamined there; pick_package looks at them later, and only at the keys it is given,
 * which platform_keys builds.
 */
#include "app/update/manifest.hpp"

#include "app/update/rfc3339.hpp"
#include "url/url.hpp"

namespace kestrune::app::update {
namespace {

using nlohmann::json;

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

std::string not_set(std::string_view field) {
    return "the `" + std::string(field) + "` field was not set on the updater response";
}

std::string invalid(std::string_view field, std::string_view reason) {
    return "invalid value for `" + std::string(field) + "`: " + std::string(reason);
}

// An optional string member: absent and null are both "not set".
std::expected<std::optional<std::string>, std::string> optional_string(const json& object,
                                                                       std::string_view key) {
    // There are three outcomes: an error for a wrong type, an empty optional for an absent or null
    // member, or the text. Callers therefore test twice, `!version` for the error and `!*version`
    // for the absence.
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) return failure(invalid(key, "expected a string"));
    return member->get<std::string>();
}

// An absolute URL, serialized as our parser reads it (libcurl is given that form).
std::expected<std::string, std::string> absolute_url(const std::string& text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return failure(invalid("url", parsed.error()));
    return parsed->href();
}

}  // namespace

std::vector<std::string> platform_keys(const Target& target) {
    const std::string os_arch = target.os + "-" + target.arch;
    std::vector<std::string> keys;
    // The specific key goes first because pick_package takes the first usable entry:
    // `windows-x86_64-nsis`, then `windows-x86_64`.
    if (target.kind != InstallerKind::Unknown) {
        keys.push_back(os_arch + "-" + std::string(kind_name(target.kind)));
    }
    keys.push_back(os_arch);
    return keys;
}

std::expected<Manifest, std::string> read_manifest(const json& document) {
    if (!document.is_object()) return failure("the updater response is not a JSON object");
    Manifest manifest;
    manifest.raw = document;

    auto version = optional_string(document, "version");
    if (!version) return failure(version.error());
    // `name` stands in only when `version` is absent or null. A `version` of the wrong type has
    // already failed above, and an empty string counts as set.
    if (!*version) {
        version = optional_string(document, "name");
        if (!version) return failure(version.error());
    }
    if (!*version) return failure(not_set("version"));
    auto parsed = parse_version(without_v_prefix(**version));
    if (!parsed) return failure(invalid("version", parsed.error()));
    manifest.version = std::move(*parsed);

    auto notes = optional_string(document, "notes");
    if (!notes) return failure(notes.error());
    manifest.notes = std::move(*notes);

    auto pub_date = optional_string(document, "pub_date");
    if (!pub_date) return failure(pub_date.error());
    if (*pub_date) {
        // The parsed date serves only as a check and is dropped; the manifest keeps the text as it
        // was sent.
        if (auto date = parse_rfc3339(**pub_date); !date) {
            return failure(invalid("pub_date", date.error()));
        }
        manifest.pub_date = std::move(*pub_date);
    }

    auto rollout = read_rollout(document);
    if (!rollout) return failure(std::move(rollout.error()));
    manifest.rollout = std::move(*rollout);
    auto minimum = read_minimum_version(document);
    if (!minimum) return failure(std::move(minimum.error()));
    manifest.minimum_version = std::move(*minimum);

    if (const auto platforms = document.find("platforms");
        platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return failure(invalid("platforms", "expected an object"));
        // Returning here leaves `package` empty and the flat members unread, even malformed ones.
        // A broken entry for another platform does not fail the document, and an empty object is
        // accepted, so pick_package is what reports that no key was found.
        manifest.platforms = *platforms;
        return manifest;
    }
    auto url = optional_string(document, "url");
    if (!url) return failure(url.error());
    if (!*url) return failure(not_set("url"));
    auto checked = absolute_url(**url);
    if (!checked) return failure(checked.error());
    auto signature = optional_string(document, "signature");
    if (!signature) return failure(signature.error());
    if (!*signature) return failure(not_set("signature"));
    manifest.package = Package{std::move(*checked), std::move(**signature)};
    return manifest;
}

std::expected<Package, std::string> pick_package(const Manifest& manifest,
                                                 const std::vector<std::string>& keys) {
    if (!manifest.platforms) {
        // read_manifest sets either `platforms` or `package` when it succeeds, so the error below
        // needs a Manifest filled in some other way.
        if (manifest.package) return *manifest.package;
        return failure(not_set("url"));
    }
    for (const std::string& key : keys) {
        const auto entry = manifest.platforms->find(key);
        if (entry == manifest.platforms->end() || !entry->is_object()) continue;
        const auto url = entry->find("url");
        const auto signature = entry->find("signature");
        // An unusable entry is passed over, not reported, so a specific key with a null
        // `signature` still lets the general key after it supply the package. An address that does
        // not parse is treated the same way.
        if (url == entry->end() || !url->is_string() || signature == entry->end() ||
            !signature->is_string()) {
            continue;
        }
        const auto parsed = url::Url::parse(url->get<std::string>());
        if (!parsed) continue;
        return Package{parsed->href(), signature->get<std::string>()};
    }
    std::string tried;
    for (const std::string& key : keys) {
        tried += tried.empty() ? "" : ", ";
        tried += "`" + key + "`";
    }
    return failure("none of the platform keys " + tried +
                   " was found in the `platforms` object of the updater response");
}

}  // namespace kestrune::app::update
