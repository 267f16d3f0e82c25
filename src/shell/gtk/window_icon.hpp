// The window icon: the 128 x 128 PNG of the Kestrune emblem. cmake/artwork.cmake renders it from
// art/ and writes the definitions into the build folder (KESTRUNE_WINDOW_ICON_SOURCE), so the
// bytes always match the current drawing.
#pragma once

#include <cstddef>

namespace kestrune::generated {

extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

}  // namespace kestrune::generated
