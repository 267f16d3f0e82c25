// The "update" scenario: the portal publishes a newer launcher, a stand-in NSIS installer that
// the dev build made and signed with its development update key (cmake/update_keys.cmake), so
// that the launcher's whole update path runs against the devportal.
#pragma once

#include <httplib.h>

namespace kestrune::devportal {

// Answers the manifest request with the development release, its package addresses on the
// origin the request was sent to.
void serve_update_manifest(const httplib::Request& request, httplib::Response& response);

// Serves the development release's package under /descargas/windows/, slowly enough (about
// four seconds) for the launcher's progress to be seen.
void install_update_downloads(httplib::Server& server);

}  // namespace kestrune::devportal
