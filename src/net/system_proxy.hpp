// The proxy a request takes when the environment names none: the Windows Internet Settings,
// read the way the system's own HTTP stack reads them.
#pragma once

#include <string>
#include <string_view>

#include "platform/proxy.hpp"

namespace kestrune::net {

// true when one of the environment variables libcurl reads names a proxy for `scheme`
// ("https": https_proxy/HTTPS_PROXY; "http": http_proxy; either: all_proxy/ALL_PROXY). Those
// win over the Internet Settings.
bool environment_names_a_proxy(std::string_view scheme);

// The proxy for a request to `scheme`://`host` under `settings`, as a libcurl proxy address
// ("http://proxy:8080"); empty for a direct connection. ProxyServer is either one "host:port"
// for every scheme or a list of "scheme=host:port" entries, where "socks=" serves schemes without
// their own entry. ProxyOverride lists hosts that go direct: '*' matches any run of characters,
// "<local>" every host name without a dot, and loopback hosts go direct unless "<-loopback>" is
// listed. Names compare without regard to ASCII case.
std::string proxy_for(const platform::InternetSettings& settings, std::string_view scheme,
                      std::string_view host);

}  // namespace kestrune::net
