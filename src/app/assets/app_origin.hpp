// The app origin's files.
#pragma once

#include "shell/app_scheme.hpp"

namespace kestrune::app {

shell::AppResponse serve_app_request(const shell::AppRequest& request);

}  // namespace kestrune::app
