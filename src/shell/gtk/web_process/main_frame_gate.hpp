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

enum class Hop { First, Redirect };

// A request the web process is about to send. `fetch_destination` is its Sec-Fetch-Dest header
// (the engine adds it only for potentially trustworthy addresses); `hop` says whether it
// follows a redirect; `page_address` is what the page reports as its address at that moment:
// the main frame's provisional address once a main-frame load has started.
struct OutgoingRequest {
    std::optional<std::string_view> fetch_destination;
    std::string_view address;
    Hop hop = Hop::First;
    std::string_view page_address;
};

// True for the main frame's own document requests, redirects included. Without the header
// (plain http to a named host) the frame is told from the rest another way: a first request is
// the main frame's when its address is the page's new one; every redirect is. The engine shows
// no other redirect to such an address: a frame's or a resource's, coming from a secure page,
// is blocked as mixed content or upgraded to https before it is sent. Nor does a main-frame
// redirect always come from the page's address: a service worker's answer redirects from the
// address the worker fetched.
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
