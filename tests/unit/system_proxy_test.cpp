// The Internet Settings proxy as the system's own HTTP stack reads it: which proxy a request
// takes, or none, for each shape of ProxyServer and ProxyOverride.
#include "net/system_proxy.hpp"

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

// Feeds each row of a table to proxy_for and compares the answer with the expected proxy URL. The
// first three fields become an InternetSettings value, and the scheme and host are passed beside
// it. The rows share no state, so a new case is one more line.
TEST(SystemProxy, ChoosesTheProxyOrADirectConnection) {
    struct Case {
        bool enabled;
        std::string server;
        std::string override_list;
        std::string scheme;
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {true, "proxy:3128", "", "https", "kestrune.ar", "http://proxy:3128"},
        {false, "proxy:3128", "", "https", "kestrune.ar", ""},
        {true, "", "", "https", "kestrune.ar", ""},
        {true, " proxy:3128 ", "", "http", "kestrune.ar", "http://proxy:3128"},
        // Per-scheme lists; "socks=" serves a scheme without its own entry.
        {true, "http=p1:80;https=p2:443", "", "https", "kestrune.ar", "http://p2:443"},
        {true, "http=p1:80;https=p2:443", "", "http", "kestrune.ar", "http://p1:80"},
        {true, "HTTPS=p2:443", "", "https", "kestrune.ar", "http://p2:443"},
        {true, "ftp=p3:21", "", "https", "kestrune.ar", ""},
        {true, "ftp=p3:21;socks=s:1080", "", "https", "kestrune.ar", "socks4://s:1080"},
        {true, "https=;http=p1:80", "", "https", "kestrune.ar", ""},
        {true, "https=https://p2:443", "", "https", "kestrune.ar", "https://p2:443"},
        // Override: wildcards, case, <local>, loopback.
        {true, "proxy:3128", "*.kestrune.ar", "https", "juego.kestrune.ar", ""},
        {true, "proxy:3128", "*.kestrune.ar", "https", "kestrune.ar", "http://proxy:3128"},
        {true, "proxy:3128", "KESTRUNE.AR; otro.ar", "https", "kestrune.ar", ""},
        {true, "proxy:3128", "192.168.*", "https", "192.168.1.9", ""},
        {true, "proxy:3128", "<local>", "https", "intranet", ""},
        {true, "proxy:3128", "<local>", "https", "kestrune.ar", "http://proxy:3128"},
        {true, "proxy:3128", "", "https", "localhost", ""},
        {true, "proxy:3128", "", "https", "127.0.0.1", ""},
        {true, "proxy:3128", "", "https", "[::1]", ""},
        {true, "proxy:3128", "<-loopback>", "https", "localhost", "http://proxy:3128"},
        {true, "proxy:3128", "<-loopback>;localhost", "https", "localhost", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " | " + c.override_list + " | " + c.scheme + "://" + c.host);
        const platform::InternetSettings settings{c.enabled, c.server, c.override_list};
        // EXPECT rather than ASSERT: one wrong row does not hide the results of the rows after it.
        EXPECT_EQ(proxy_for(settings, c.scheme, c.host), c.expected);
    }
}

}  // namespace
}  // namespace kestrune::net
