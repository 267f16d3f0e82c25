// What the conformance data does not pin down: the failure texts, and the setters.
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace {

using kestrune::url::Url;

// Pins the exact message for each kind of refusal. Several inputs sit just past a limit: port
// 65536 is one above the largest, 0x100000000 is one above the largest 32-bit address, and the
// long IPv6 address has nine pieces where eight fit. "%20" in a host is decoded before the check,
// so it is refused as a space.
TEST(Url, FailureTexts) {
    const struct {
        const char* input;
        const char* error;
    } cases[] = {
        {"kestrune.ar/registro", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://user@/", "empty host"},
        {"https://:8080/", "empty host"},
        {"https://kestrune.ar:65536/", "invalid port number"},
        {"https://kestrune.ar:80a/", "invalid port number"},
        {"https://1.2.3.256/", "invalid IPv4 address"},
        {"https://0x100000000/", "invalid IPv4 address"},
        {"https://[::1/", "invalid IPv6 address"},
        {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"https://xn--tešla/", "invalid international domain name"},
        // ASCII labels that claim Punycode must decode as such.
        {"https://xn--a.com/", "invalid international domain name"},
        {"https://XN--A.COM/", "invalid international domain name"},
        {"https://xn--/", "invalid international domain name"},
        {"https://juego.xN--a.com/", "invalid international domain name"},
        {"https://\xE2\x80\x8D.example/", "invalid international domain name"},
        {"https://ke%20strune.ar/", "invalid domain character"},
        {"https://a<b/", "invalid domain character"},
        {"sc://a^b/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

TEST(Url, RelativeToBaseAndOrigin) {
    // The base path is "/mundo/3/", so ".." removes "3", "mapa" is added, "." changes nothing, and
    // "norte" ends the path. The base's port goes because 443 is the default of https.
    auto url = Url::parse("../mapa/./norte?zona=1#x", "https://Juego.Kestrune.AR:443/mundo/3/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "https://juego.kestrune.ar/mundo/mapa/norte?zona=1#x");
    EXPECT_EQ(url->origin(), "https://juego.kestrune.ar");
    EXPECT_EQ(Url::parse("http://127.0.0.1:8443/x")->origin(), "http://127.0.0.1:8443");
    EXPECT_EQ(Url::parse("https://[0:0::1]/")->host(), "[::1]");
    EXPECT_EQ(Url::parse("https://XN--NXASMQ6B.com/")->host(), "xn--nxasmq6b.com");
    // A scheme outside the standard's special ones has an opaque origin, which is written "null".
    EXPECT_EQ(Url::parse("kestrune://localhost/index.html")->origin(), "null");
}

TEST(Url, SettersRunTheirStateOverride) {
    auto url = *Url::parse("https://kestrune.ar/a?b#c");
    EXPECT_TRUE(url.set_protocol("http"));
    // Port 80 is the default of the scheme set just before, so it leaves no trace in the address.
    EXPECT_TRUE(url.set_port("80"));
    EXPECT_EQ(url.href(), "http://kestrune.ar/a?b#c");
    // True says only that the setter did not fail, not that anything changed.
    EXPECT_TRUE(url.set_protocol("mailto"));  // special to non-special is ignored
    EXPECT_EQ(url.protocol(), "http:");
    EXPECT_TRUE(url.set_hostname("JUEGO.kestrune.ar"));
    // The dot segments are resolved by the setter too: "x y" is added and removed again, leaving
    // "/z".
    EXPECT_TRUE(url.set_pathname("/x y/../z"));
    EXPECT_TRUE(url.set_search("?q=ñ"));
    EXPECT_TRUE(url.set_hash("h h"));
    EXPECT_EQ(url.href(), "http://juego.kestrune.ar/z?q=%C3%B1#h%20h");

    // A failing setter leaves the URL as it was.
    EXPECT_FALSE(url.set_port("99999"));
    EXPECT_FALSE(url.set_hostname("a b"));
    EXPECT_FALSE(url.set_host("[::1"));
    EXPECT_EQ(url.href(), "http://juego.kestrune.ar/z?q=%C3%B1#h%20h");
    // The host setter also takes a port, and the short form "127.1" is expanded to four parts.
    EXPECT_TRUE(url.set_host("127.1:8080"));
    EXPECT_EQ(url.host(), "127.0.0.1:8080");
}

}  // namespace
