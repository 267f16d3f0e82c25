// The portal's two read-only JSON documents, fetched for the launcher page: world status
// (`estado`) and release notes (`novedades`). Every call stands alone: a client of its own, one
// GET, no cache and no retry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"

namespace kestrune::app {

inline constexpr std::string_view kPortalStatusPath = "/api/estado";
inline constexpr std::string_view kPortalNewsPath = "/api/launcher";

struct PortalSettings {
    // The portal's origin: "https://" and the host (and port), no trailing slash.
    std::string base;
    // Certificate authorities (PEM) trusted besides the system's store.
    std::string extra_ca_pem;

    // The compiled-in origin and the compiled-in extra certificates (config/trust.hpp).
    static PortalSettings built_in();
};

// GET base + path with Accept "*/*", the launcher's User-Agent and a 10-second limit on the
// whole exchange, then the body as one JSON value. Errors: "el portal respondió <code>
// <reason>" for a status outside 2xx, otherwise the HTTP client's or the JSON reader's
// description.
std::expected<Json, std::string> portal_request(const PortalSettings& settings,
                                                std::string_view path);

// A portal document: one JSON value with nothing but JSON whitespace around it, no byte-order
// mark, no NUL byte, and within the server documents' depth and width limits.
std::expected<Json, std::string> parse_portal_document(std::string_view text);

// The commands: no arguments, the document unchanged as the result.
CommandResult estado(CommandContext& context);
CommandResult novedades(CommandContext& context);

}  // namespace kestrune::app
