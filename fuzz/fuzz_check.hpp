// What every fuzz target reports when an invariant breaks: the rule and the input, then abort,
// so that libFuzzer keeps the input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.hpp"

namespace kestrune::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s\n  input: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

// An error text that quotes outside input must be valid UTF-8 with nothing hidden left in it.
inline void check_error_text(std::string_view error, std::string_view input) {
    if (!text::is_valid_utf8(error)) fail("an error text is not valid UTF-8", input);
    if (text::printable(error) != error) fail("an error text holds a control or bidi mark", input);
}

}  // namespace kestrune::fuzz
