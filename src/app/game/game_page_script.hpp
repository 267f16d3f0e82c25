// The game page script: game_page.js, compiled into the program, with its placeholders filled.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::app::game {

// game_page.js as written (generated from it by cmake/text_resource.cmake).
extern const std::string_view kGamePageScriptTemplate;

inline constexpr std::string_view kVersionPlaceholder = "__VERSION__";
inline constexpr std::string_view kHostPlaceholder = "__HOST__";

// The script with every "__VERSION__" replaced by `version` and every "__HOST__" by `hostname`.
// Both sit inside single-quoted string literals of the script.
std::string game_page_script(std::string_view version, std::string_view hostname);

}  // namespace kestrune::app::game
