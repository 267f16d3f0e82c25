/*
 * Picks out main-frame document requests and defines the byte form of the question asked about
 * them. The web process encodes the whole query; the shell decodes the fixed-size header first, to
 * learn how many address bytes to read next.
 */
#include "shell/gtk/web_process/main_frame_gate.hpp"

namespace kestrune::shell::gate {

bool is_main_frame_document(const OutgoingRequest& request) {
    // When the header is present it decides alone: a redirect marked "iframe" is not a main-frame
    // document.
    if (request.fetch_destination) return *request.fetch_destination == "document";
    if (request.hop == Hop::Redirect) return true;
    return !request.address.empty() && request.address == request.page_address;
}

std::string encode_query(std::uint64_t page_id, std::string_view address) {
    std::string query;
    query.reserve(kQueryHeaderBytes + address.size());
    // Shifts give the same bytes on any machine: page 258 becomes 2, 1 and six zeros.
    for (int byte = 0; byte < 8; ++byte)
        query.push_back(static_cast<char>((page_id >> (8 * byte)) & 0xff));
    const auto length = static_cast<std::uint32_t>(address.size());
    for (int byte = 0; byte < 4; ++byte)
        query.push_back(static_cast<char>((length >> (8 * byte)) & 0xff));
    query.append(address);
    return query;
}

std::optional<QueryHeader> decode_query_header(const unsigned char (&header)[kQueryHeaderBytes]) {
    QueryHeader decoded;
    for (int byte = 0; byte < 8; ++byte)
        decoded.page_id |= static_cast<std::uint64_t>(header[byte]) << (8 * byte);
    for (int byte = 0; byte < 4; ++byte)
        decoded.address_bytes |= static_cast<std::uint32_t>(header[8 + byte]) << (8 * byte);
    if (decoded.address_bytes > kMaxAddressBytes) return std::nullopt;
    return decoded;
}

}  // namespace kestrune::shell::gate
