// The system's proxy settings where the operating system keeps them outside the environment:
// the current user's Internet Settings on Windows.
#pragma once

#include <optional>
#include <string>

namespace kestrune::platform {

// The values ProxyEnable, ProxyServer and ProxyOverride as the registry holds them.
struct InternetSettings {
    bool proxy_enabled = false;
    std::string proxy_server;    // "host:port" or "http=host:port;https=host:port;..."
    std::string proxy_override;  // hosts that go direct, ';'-separated, with '*', "<local>"
};

// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings on Windows; nothing where
// the system keeps no such settings (there the environment variables are the settings).
std::optional<InternetSettings> internet_settings();

}  // namespace kestrune::platform
