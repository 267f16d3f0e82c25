// A portal document (world status, release notes) as the launcher reads it before handing it to
// the page. Whatever the body, reading ends with a value within the documents' limits, which
// writes out and reads back the same, or with an error text that quotes the body printably.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/portal/portal.hpp"
#include "fuzz_check.hpp"
#include "json/json_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto document = kestrune::app::parse_portal_document(input);
    if (!document) {
        kestrune::fuzz::check_error_text(document.error(), input);
        return 0;
    }
    // The page receives the value written out; the replace handler matches how answers are sent.
    const std::string written =
        document->dump(-1, ' ', false, kestrune::app::Json::error_handler_t::replace);
    const auto again = kestrune::app::parse_portal_document(written);
    if (!again ||
        again->dump(-1, ' ', false, kestrune::app::Json::error_handler_t::replace) != written) {
        kestrune::fuzz::fail("a document does not read back as it was written", input);
    }
    return 0;
}
