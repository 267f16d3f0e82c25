/*
 * Converts preload progress reports between JSON and AvancePrecarga. Decoding reduces both
 * accepted shapes, array and object, to four pointers into the caller's value, which one shared
 * routine checks in a fixed order, stopping at the first problem. Writing produces the object
 * form, which decodes back to an equal record. Nothing here keeps state between calls.
 */
#include "app/preload/avance.hpp"

#include <array>
#include <utility>

#include "app/commands/arguments.hpp"

namespace kestrune::app {

namespace {

using shell::Json;

// Read in both directions, by name_of and decode_fase. The refusal text in decode_fase spells the
// names out again, so a new phase has to be added there too.
constexpr std::array<std::pair<std::string_view, FasePrecarga>, 4> kFases{{
    {"verificando", FasePrecarga::Verificando},
    {"bajando", FasePrecarga::Bajando},
    {"listo", FasePrecarga::Listo},
    {"error", FasePrecarga::Error},
}};

constexpr std::string_view kFaseKey = "fase";
constexpr std::string_view kBajadoKey = "bajado";
constexpr std::string_view kTotalKey = "total";
constexpr std::string_view kErrorKey = "error";

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

std::string_view name_of(FasePrecarga fase) {
    for (const auto& [name, known] : kFases) {
        if (known == fase) return name;
    }
    // Reached only by a value outside the table; all four enumerators are listed in it.
    return "";
}

std::expected<FasePrecarga, std::string> decode_fase(const Json& value) {
    if (!value.is_string()) {
        return failure("invalid type: " + describe_json(value) + ", expected a string");
    }
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [name, fase] : kFases) {
        if (name == text) return fase;
    }
    // The match is exact, so "Listo" ends up here. The replace handler keeps dump from throwing on
    // ill-formed UTF-8 while the refusal is being written.
    return failure("unknown variant " + value.dump(-1, ' ', false, Json::error_handler_t::replace) +
                   ", expected one of `verificando`, `bajando`, `listo`, `error`");
}

std::expected<std::uint64_t, std::string> decode_bytes(const Json& value) {
    // The reader keeps integers as integers; 2^64 and beyond, and every fraction, arrive as
    // floating point and are refused with them.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // This test also holds for unsigned values, so they must be taken first: 2^63 read as int64_t
    // would turn negative. Of what is left, 5 held as signed passes, -5 is an invalid value, and
    // 1.0 falls through to the type error.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
        return failure("invalid value: " + describe_json(value) + ", expected u64");
    }
    return failure("invalid type: " + describe_json(value) + ", expected u64");
}

std::expected<std::optional<std::string>, std::string> decode_error(const Json& value) {
    // Null is a success holding an empty optional, not a failure.
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return failure("invalid type: " + describe_json(value) + ", expected a string or null");
}

// The members in table order; `error` may be missing.
std::expected<AvancePrecarga, std::string> decode_members(const Json* fase, const Json* bajado,
                                                          const Json* total, const Json* error) {
    AvancePrecarga avance;
    // A null pointer means the member was absent. With both `bajado` and `total` absent, only
    // `bajado` is reported.
    if (!fase) return failure("missing field `fase`");
    auto decoded_fase = decode_fase(*fase);
    if (!decoded_fase) return failure(decoded_fase.error());
    avance.fase = *decoded_fase;
    if (!bajado) return failure("missing field `bajado`");
    auto decoded_bajado = decode_bytes(*bajado);
    if (!decoded_bajado) return failure(decoded_bajado.error());
    avance.bajado = *decoded_bajado;
    if (!total) return failure("missing field `total`");
    auto decoded_total = decode_bytes(*total);
    if (!decoded_total) return failure(decoded_total.error());
    avance.total = *decoded_total;
    // An absent `error` leaves the optional empty, the same result as an explicit null.
    if (error) {
        auto decoded_error = decode_error(*error);
        if (!decoded_error) return failure(decoded_error.error());
        avance.error = std::move(*decoded_error);
    }
    return avance;
}

}  // namespace

bool is_final(FasePrecarga fase) {
    return fase == FasePrecarga::Listo || fase == FasePrecarga::Error;
}

std::expected<AvancePrecarga, std::string> decode_avance_precarga(const Json& value) {
    if (value.is_array()) {
        if (value.size() != 3 && value.size() != 4) {
            return failure("invalid length " + std::to_string(value.size()) +
                           ", expected 3 or 4 elements");
        }
        return decode_members(&value[0], &value[1], &value[2],
                              value.size() == 4 ? &value[3] : nullptr);
    }
    if (!value.is_object()) {
        return failure("invalid type: " + describe_json(value) +
                       ", expected struct AvancePrecarga");
    }
    // A member present with the value null yields a valid pointer, so {"fase": null} is refused
    // for its type and not as a missing field.
    const auto member = [&value](std::string_view key) -> const Json* {
        auto found = value.find(key);
        return found == value.end() ? nullptr : &*found;
    };
    return decode_members(member(kFaseKey), member(kBajadoKey), member(kTotalKey),
                          member(kErrorKey));
}

Json to_json(const AvancePrecarga& avance) {
    Json object = Json::object();
    object[kFaseKey] = name_of(avance.fase);
    object[kBajadoKey] = avance.bajado;
    object[kTotalKey] = avance.total;
    object[kErrorKey] = avance.error ? Json(*avance.error) : Json(nullptr);
    return object;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a continuation byte (10xxxxxx) starts a code point.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Checked only where a code point starts, so the cut falls after the last continuation
        // byte of the previous one. With "añb" and a count of 2, b starts at byte 3 with two seen,
        // and the first three bytes are returned.
        if (seen == count) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

}  // namespace kestrune::app
