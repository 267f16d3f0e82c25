// Percent-encoding and -decoding with the URL Standard's encode sets.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::url {

enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, percent-encoded when it is in `set`. Bytes of non-ASCII code points
// are always in every set, so encoding UTF-8 byte by byte equals encoding per code point.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set);

std::string percent_decode(std::string_view input);

}  // namespace kestrune::url
