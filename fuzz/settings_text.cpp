// The settings file's text as the settings reader decodes it. Whatever the text, decoding ends
// with a record or an error text that quotes the file printably, and a decoded record written in
// the file's layout reads back as the same record.
#include <cstddef>
#include <string_view>

#include "app/settings/settings.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace kestrune::app::settings;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto decoded = decode_text(input);
    if (!decoded) {
        kestrune::fuzz::check_error_text(decoded.error(), input);
        return 0;
    }
    const auto again = decode_text(written_layout(*decoded));
    if (!again || *again != *decoded) kestrune::fuzz::fail("a record does not read back", input);
    return 0;
}
