// What the engine's web process and the window shell share about the main-frame gate: which
// requests are main-frame document loads, and the one question the web process asks the shell
// about each of them before it is sent ("may page P load address A?", answered yes or no).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::shell::gate {

// A request the web process is about to send. `fetch_destination` is its Sec-Fetch-Dest header
// (the engine adds it only for potentially trustworthy addresses); `previous_address` is the
// address of the response that redirected to it, or its own address when it is no redirect;
// `page_address` is what the page reports as its address at that moment: the main frame's
// provisional address once a main-frame load has started, or its last redirect's source.
struct OutgoingRequest {
    std::optional<std::string_view> fetch_destination;
    std::string_view previous_address;
    std::string_view page_address;
};

// True for the main frame's own document requests, redirects included. Without the header the
// address is compared with the page's: a frame whose address equals the page's is taken for
// the main frame, which asks the window's rule about an address the main frame already has.
bool is_main_frame_document(const OutgoingRequest& request);

// A refused request that is no redirect is sent here instead: cancelling it outright would make
// the engine commit an empty document in place of the page. The shell fails every request of
// this scheme at once, so the load fails before leaving the machine and the page stays.
inline constexpr char kRefusedScheme[] = "kestrune-gate";
inline constexpr char kRefusedAddress[] = "kestrune-gate:refused";

// A query is the page's identifier (8 bytes) and the address's length (4 bytes), both
// little-endian, then the address; the answer is one byte, kAllow or kRefuse.
inline constexpr std::size_t kQueryHeaderBytes = 12;
// Longer addresses are refused without asking; no page of the game needs one.
inline constexpr std::uint32_t kMaxAddressBytes = 2 * 1024 * 1024;
inline constexpr unsigned char kAllow = 1;
inline constexpr unsigned char kRefuse = 0;

std::string encode_query(std::uint64_t page_id, std::string_view address);

struct QueryHeader {
    std::uint64_t page_id = 0;
    std::uint32_t address_bytes = 0;
};
// Absent when the length passes kMaxAddressBytes.
std::optional<QueryHeader> decode_query_header(const unsigned char (&header)[kQueryHeaderBytes]);

}  // namespace kestrune::shell::gate
