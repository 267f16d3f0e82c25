// The Content-Type of an app origin response, from the requested path and the bytes served.
#pragma once

#include <string_view>

namespace kestrune::app::assets {

// `requested_path` is the decoded path without its leading "/" ("img/logo.webp"), not the key
// that answered, so a path that fell back to the page is typed by the page's bytes.
std::string_view content_type(std::string_view requested_path, std::string_view bytes);

}  // namespace kestrune::app::assets
