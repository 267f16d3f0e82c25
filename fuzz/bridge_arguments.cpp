// The page bridge's decoding of what a page sends: the command name of the endpoint path and the
// call's arguments. The input is the encoded name, a line feed, then the body; the first byte of
// the body chooses the content type (odd: "text/plain", as the pages send JSON). Whatever the
// input, decoding ends, stays within its bounds, and a JSON payload has no object of more
// members than allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "shell/page_bridge.hpp"

namespace {

using kestrune::shell::Json;

std::size_t most_members(const Json& value, std::size_t depth) {
    if (depth > kestrune::shell::kMaxArgumentDepth + 1) std::abort();
    std::size_t most = value.is_object() ? value.size() : 0;
    if (value.is_structured()) {
        for (const Json& member : value) {
            const std::size_t inner = most_members(member, depth + 1);
            if (inner > most) most = inner;
        }
    }
    return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    const std::string_view command = input.substr(0, line);
    const std::string_view body = line == std::string_view::npos ? "" : input.substr(line + 1);

    if (auto name = kestrune::shell::decode_command_name(command)) {
        for (char c : *name) {
            if (static_cast<unsigned char>(c) < 0x20) std::abort();
        }
    }
    const bool text = !body.empty() && (static_cast<unsigned char>(body[0]) & 1) != 0;
    auto payload = kestrune::shell::decode_arguments(text ? "text/plain" : "", body);
    if (payload && text) {
        const Json* value = std::get_if<Json>(&*payload);
        if (value == nullptr) std::abort();
        if (most_members(*value, 1) > kestrune::shell::kMaxArgumentMembers) std::abort();
    }
    return 0;
}
