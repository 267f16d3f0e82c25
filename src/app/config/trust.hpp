// Certificates that the launcher trusts for its own servers in addition to the system's store.
#pragma once

#include <string_view>

#include "app/config/build_trust.hpp"

namespace kestrune::config {

// PEM text of extra certificate authorities for the portal (and the updater, which talks to
// the same origin). Empty in the production build: the system's store alone decides. The
// development build puts its local CA here so that the loopback portal is trusted.
inline constexpr std::string_view kExtraCaPem = build::kExtraCaPem;

// PEM text of a server certificate the web views accept for the game site's and the portal's
// hosts (the web engine takes certificates per host, not CAs). Empty in the production build.
inline constexpr std::string_view kExtraServerCertificatePem = build::kExtraServerCertificatePem;

}  // namespace kestrune::config
