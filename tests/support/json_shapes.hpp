// JSON texts of a given shape, for the tests of the limits on what pages and servers send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::testing {

// "[[...]]", `depth` arrays deep.
inline std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// An object of `members` distinct members "k0", "k1", ..., each holding `value` (JSON text).
inline std::string object_of(std::size_t members, std::string_view value = "0") {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":";
        text += value;
    }
    return text + "}";
}

}  // namespace kestrune::testing
