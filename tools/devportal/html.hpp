// Small helpers for the pages both origins write.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::devportal {

inline std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline constexpr const char* kHtml = "text/html; charset=utf-8";

}  // namespace kestrune::devportal
