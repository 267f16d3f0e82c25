// An update archive's entry names as extract_zip judges them: first as stored, then as libzip
// decodes them (the name a path is made of). Whatever the archive, a name accepted both ways is
// valid UTF-8 without controls, and the error texts quote names printably.
#include "app/update/zip_names.hpp"

#include <zip.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "fuzz_check.hpp"

namespace {

using namespace kestrune::app::update;
using kestrune::fuzz::check_error_text;
using kestrune::fuzz::fail;

struct ZipClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

bool has_control(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // C1 controls: U+0080 to U+009F, C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < name.size() &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto stored = stored_names(input);
    if (!stored) {
        check_error_text(stored.error(), input);
        return 0;
    }
    for (const StoredName& name : *stored) {
        if (name_fault(name)) return 0;  // refused before libzip reads the archive
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return 0;
    }
    const std::unique_ptr<zip_t, ZipClose> archive(
        zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return 0;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* decoded = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (decoded == nullptr) continue;
        const std::string_view name(decoded);
        check_error_text(printable_name(name), input);
        if (written_name_fault(name)) continue;
        if (!kestrune::text::is_valid_utf8(name)) fail("an accepted name is not UTF-8", input);
        if (has_control(name)) fail("an accepted name holds a control", input);
    }
    return 0;
}
