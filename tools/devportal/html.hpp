// Small helpers for the pages both origins write.
#pragma once

#include "../common/escape_html.hpp"

namespace kestrune::devportal {

using tools::escape_html;

inline constexpr const char* kHtml = "text/html; charset=utf-8";

}  // namespace kestrune::devportal
