// Paths as UTF-8 text, the one encoding of every string the launcher hands around. On Windows
// path::string() is the ANSI code page, which cannot hold every character of a user's folder
// ("雪") and throws; u8string() is exact on every system.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::platform {

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kestrune::platform
