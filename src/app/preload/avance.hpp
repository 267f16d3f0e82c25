// One progress report of the preload page, `AvancePrecarga`: how the page sends it and how the
// launcher page receives it as the payload of the event "precarga".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kestrune::app {

enum class FasePrecarga { Verificando, Bajando, Listo, Error };

struct AvancePrecarga {
    FasePrecarga fase = FasePrecarga::Verificando;
    std::uint64_t bajado = 0;  // bytes downloaded so far
    std::uint64_t total = 0;   // bytes to download in all
    std::optional<std::string> error;
    friend bool operator==(const AvancePrecarga&, const AvancePrecarga&) = default;
};

// "listo" and "error" end the preload.
bool is_final(FasePrecarga fase);

// The record from the page's value: an object with `fase`, `bajado`, `total` and an optional
// `error` (other members are skipped), or an array of three or four elements in that order.
// `fase` is one of the four lower-case words; `bajado` and `total` are non-negative integers
// that fit in 64 bits (a fraction is refused, even 1.0); `error` is a string or null. The error
// is a short English description of the first problem, e.g. "missing field `total`".
std::expected<AvancePrecarga, std::string> decode_avance_precarga(const shell::Json& value);

// {"fase":..,"bajado":..,"total":..,"error":..}: always the four members in this order, an
// absent `error` written as null.
shell::Json to_json(const AvancePrecarga& avance);

// The longest prefix of `text` with at most `count` code points; a multi-byte character is
// never split. `text` is UTF-8 (as the JSON reader guarantees).
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace kestrune::app
