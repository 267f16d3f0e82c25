// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace kestrune::net {

// The phrase that the IANA HTTP Status Code Registry gives `status` ("Not Found" for 404), or
// "<unknown status code>" for a code that has none: unassigned, or listed as "(Unused)".
std::string_view reason_phrase(int status);

}  // namespace kestrune::net
