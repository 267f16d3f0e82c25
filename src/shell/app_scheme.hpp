// Requests for the app origin (kestrune://localhost) and the responses the app gives them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::shell {

struct AppRequest {
    std::string method;
    std::string uri;  // the whole address, "kestrune://localhost/img/logo.webp?v=2"
};

struct AppResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
    std::string body;
};

using AppSchemeHandler = std::function<AppResponse(const AppRequest&)>;

}  // namespace kestrune::shell
