// The portal: the API the launcher reads, the update manifest, and the portal's own pages that
// the launcher's links open in the browser.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "options.hpp"
#include "request_log.hpp"
#include "stopping.hpp"

namespace kestrune::devportal {

struct PortalSettings {
    Scenario scenario = Scenario::normal;
    std::optional<std::filesystem::path> manifest;
    std::string game_site_origin;  // for the portal's "Jugar" link
};

// `log` and `stopping` must outlive the server.
void install_portal(httplib::Server& server, PortalSettings settings, const RequestLog& log,
                    const Stopping& stopping);

}  // namespace kestrune::devportal
