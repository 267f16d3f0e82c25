/*
 * Fills the script template in two passes, first the version and then the host name, which is
 * escaped beforehand so that the quotes of the script itself stay untouched.
 */
#include "app/game/game_page_script.hpp"

namespace kestrune::app::game {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // is not expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A host name may hold an apostrophe ("a'b.example" parses), which would end the literal.
std::string single_quoted_contents(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        // For example, a'b.example becomes a\'b.example.
        if (c == '\'' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::string game_page_script(std::string_view version, std::string_view hostname) {
    std::string script =
        replace_all(std::string(kGamePageScriptTemplate), kVersionPlaceholder, version);
    return replace_all(std::move(script), kHostPlaceholder, single_quoted_contents(hostname));
}

}  // namespace kestrune::app::game
