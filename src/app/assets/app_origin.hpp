// The app origin (kestrune://localhost): the launcher page's embedded files, resolved from the
// request address, typed, and served with the page's Content-Security-Policy.
#pragma once

#include <string_view>

#include "app/assets/asset_table.hpp"
#include "shell/app_scheme.hpp"

namespace kestrune::app {

// Serves from the embedded table with the configured policy. Every failure is a 500 response:
// the shell calls this from a C callback.
shell::AppResponse serve_app_request(const shell::AppRequest& request) noexcept;

// The same from a given table and policy (a separate name, so that serve_app_request stays
// one function the shell's options can take); an empty policy adds no policy header.
shell::AppResponse serve_assets(const assets::AssetTable& table, std::string_view policy,
                                const shell::AppRequest& request) noexcept;

}  // namespace kestrune::app
