// Which outgoing requests the web process's gate holds for the window's rule, and the question's
// framing.
#include "shell/gtk/web_process/main_frame_gate.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune::shell::gate {
namespace {

TEST(MainFrameGate, TellsMainFrameDocumentsFromFramesAndResources) {
    const std::string_view page = "https://juego.kestrune.ar/";
    struct Case {
        const char* name;
        OutgoingRequest request;
        bool main_frame;
    };
    // With the header (trustworthy addresses) it decides; without it (plain http to a named
    // host) a first request is the main frame's when the engine has already made its address the
    // page's new one, and a redirect always is, from whatever address it comes.
    const auto first = Hop::First, redirect = Hop::Redirect;
    const Case cases[] = {
        {"document", {"document", "https://otro.example/", first, page}, true},
        {"iframe", {"iframe", "https://otro.example/", first, page}, false},
        {"frame", {"frame", page, first, page}, false},
        {"resource at the page's own address", {"empty", page, first, page}, false},
        {"redirected iframe", {"iframe", "https://otro.example/", redirect, page}, false},
        {"plain http main frame",
         {std::nullopt, "http://otro.example/", first, "http://otro.example/"},
         true},
        {"plain http redirect of the main frame",
         {std::nullopt, "http://otro.example/", redirect, page},
         true},
        {"plain http redirect answered by a service worker",
         {std::nullopt, "http://otro.example/", redirect, "https://juego.kestrune.ar/sw/ir"},
         true},
        {"plain http frame", {std::nullopt, "http://otro.example/marco", first, page}, false},
        {"no address", {std::nullopt, "", first, ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_main_frame_document(c.request), c.main_frame) << c.name;
}

TEST(MainFrameGate, QueryRoundTripsAndRefusesOversizedAddresses) {
    const std::string query = encode_query(0x0102030405060708ULL, "https://a/");
    ASSERT_EQ(query.size(), kQueryHeaderBytes + 10);
    unsigned char header[kQueryHeaderBytes];
    std::memcpy(header, query.data(), kQueryHeaderBytes);
    auto decoded = decode_query_header(header);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->page_id, 0x0102030405060708ULL);
    EXPECT_EQ(decoded->address_bytes, 10u);
    EXPECT_EQ(query.substr(kQueryHeaderBytes), "https://a/");

    const std::uint32_t too_long = kMaxAddressBytes + 1;
    for (int byte = 0; byte < 4; ++byte)
        header[8 + byte] = static_cast<unsigned char>((too_long >> (8 * byte)) & 0xff);
    EXPECT_FALSE(decode_query_header(header).has_value());
}

}  // namespace
}  // namespace kestrune::shell::gate
