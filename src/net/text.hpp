// Small text helpers of the HTTP side.
#pragma once

#include <string_view>

namespace kestrune::net {

// `text` without leading and trailing spaces, tabs, carriage returns and line feeds.
inline std::string_view trim_whitespace(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace kestrune::net
