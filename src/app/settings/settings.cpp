#include "app/settings/settings.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include "app/config/config.hpp"
#include "json/json_shape.hpp"
#include "platform/paths.hpp"
#include "text/utf8.hpp"

namespace kestrune::app::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kFileName = "ajustes.json";
// The file holds two settings, about 60 bytes; anything beyond this is not a settings file and
// reads as the defaults.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kFullscreenKey = "pantalla_completa";
constexpr std::string_view kMinimiseKey = "minimizar_al_jugar";

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

// How a value that is not what was expected is named in an error.
std::string describe(const ordered_json& value) {
    using Type = ordered_json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_integer:
        case Type::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Type::number_float:
            return "floating point `" + value.dump() + "`";
        case Type::string:
            // A value built in code may hold invalid UTF-8 (dump would throw).
            return "string \"" +
                   text::printable(value.get_ref<const std::string&>(), text::Quoting::json) + "\"";
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        case Type::binary:
            return "byte array";
        case Type::discarded:
            break;
    }
    return "no value";
}

std::expected<bool, std::string> decode_boolean(const ordered_json& value) {
    if (!value.is_boolean())
        return failure("invalid type: " + describe(value) + ", expected a boolean");
    return value.get<bool>();
}

}  // namespace

std::expected<Ajustes, std::string> decode_value(const ordered_json& value) {
    Ajustes ajustes;
    if (value.is_array()) {
        if (value.size() > 2) {
            return failure("invalid length " + std::to_string(value.size()) +
                           ", expected at most 2 elements");
        }
        bool* const fields[] = {&ajustes.pantalla_completa, &ajustes.minimizar_al_jugar};
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto element = decode_boolean(value[i]);
            if (!element) return failure(element.error());
            *fields[i] = *element;
        }
        return ajustes;
    }
    if (!value.is_object()) {
        return failure("invalid type: " + describe(value) + ", expected struct Ajustes");
    }
    for (const auto& [key, member] : value.items()) {
        bool* field = nullptr;
        if (key == kFullscreenKey) field = &ajustes.pantalla_completa;
        if (key == kMinimiseKey) field = &ajustes.minimizar_al_jugar;
        if (field == nullptr) continue;  // other members are skipped, whatever they hold
        const auto decoded = decode_boolean(member);
        if (!decoded) return failure(decoded.error());
        *field = *decoded;
    }
    return ajustes;
}

std::expected<Ajustes, std::string> decode_text(std::string_view text) {
    // nlohmann skips a byte-order mark silently and stops at a NUL byte as if the text ended
    // there; both are refused here so that nothing but the JSON value and its whitespace passes.
    if (text.starts_with("\xEF\xBB\xBF")) return failure("the text starts with a byte-order mark");
    if (!text::is_valid_utf8(text)) return failure("the text is not valid UTF-8");
    if (text.find('\0') != std::string_view::npos) return failure("the text contains a NUL byte");

    // The parsed object keeps the last of two equal keys, so duplicates are caught while parsing.
    // Depth 1 holds the keys of the top-level object; nested values are skipped as a whole.
    // The empty key is a key like any other, so "none seen yet" is an empty optional.
    std::set<std::string> keys;
    std::optional<std::string> duplicate;
    const ordered_json::parser_callback_t note_duplicates =
        [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
            if (event == ordered_json::parse_event_t::key && depth == 1 && !duplicate) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!keys.insert(key).second) duplicate = key;
            }
            return true;
        };
    // A key may hold controls or bidi marks: the error shows them escaped.
    const auto duplicate_failure = [&] {
        return failure("duplicate field `" + text::printable(*duplicate) + "`");
    };
    ordered_json value;
    try {
        value = ordered_json::parse(text.begin(), text.end(), note_duplicates);
    } catch (const ordered_json::exception& error) {
        if (duplicate) return duplicate_failure();
        return failure(json::without_exception_tag(error.what()));
    }
    if (duplicate) return duplicate_failure();
    return decode_value(value);
}

ordered_json to_json(const Ajustes& ajustes) {
    ordered_json object = ordered_json::object();
    object[kFullscreenKey] = ajustes.pantalla_completa;
    object[kMinimiseKey] = ajustes.minimizar_al_jugar;
    return object;
}

std::string written_layout(const Ajustes& ajustes) {
    const auto text = [](bool flag) { return flag ? "true" : "false"; };
    return std::string("{\n  \"") + std::string(kFullscreenKey) +
           "\": " + text(ajustes.pantalla_completa) + ",\n  \"" + std::string(kMinimiseKey) +
           "\": " + text(ajustes.minimizar_al_jugar) + "\n}";
}

std::expected<fs::path, std::string> settings_file_path() {
    auto folder = platform::user_settings_folder(config::kIdentifier);
    if (!folder) return failure(std::move(folder.error()));
    return *folder / kFileName;
}

Ajustes read_settings() {
    const auto path = settings_file_path();
    if (!path) return {};
    const auto text = platform::read_file_contents(*path, kMaxFileBytes);
    if (!text) return {};
    return decode_text(*text).value_or(Ajustes{});
}

std::expected<void, std::string> save_settings(const Ajustes& ajustes) {
    const auto path = settings_file_path();
    if (!path) return failure(path.error());
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) {
        return failure(error.message() + " (os error " + std::to_string(error.value()) + ")");
    }
    return platform::replace_file_contents(*path, written_layout(ajustes));
}

}  // namespace kestrune::app::settings
