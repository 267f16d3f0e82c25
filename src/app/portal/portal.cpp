/*
 * Fetches a JSON document from the portal over HTTP and returns either the parsed value or a text
 * describing the first failure. Both commands pass the built-in settings and their own path to
 * portal_request, which gathers the body and gives it to parse_portal_document once the transfer
 * has ended with a 2xx status. Failures travel as std::expected errors, and no state is kept
 * between calls.
 */
#include "app/portal/portal.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/config/config.hpp"
#include "app/config/trust.hpp"
#include "json/json_shape.hpp"
#include "net/http_client.hpp"
#include "net/reason_phrase.hpp"

namespace kestrune::app {
namespace {

constexpr std::chrono::seconds kTimeLimit{10};

// The result converts to std::expected with a string error whatever its value type, so one helper
// serves every return.
std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace

std::expected<Json, std::string> parse_portal_document(std::string_view text) {
    // nlohmann skips a byte-order mark silently and takes a NUL byte for the end of the text
    // (so "{}\0junk" would pass); both are refused here.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return failure("syntax error at byte 0: a byte-order mark before the value");
    }
    // The reported offset counts from zero: for "{}\0junk" the NUL is found at byte 2.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return failure("syntax error at byte " + std::to_string(nul) + ": a NUL byte");
    }
    // Checked before anything is built: a document nested deep enough would overflow the
    // stack of the thread that copies or writes it out.
    if (auto shape = json::check_shape(text, json::kServerDocumentLimits); !shape) {
        // A syntax fault carries its own detail; a depth or width fault is worded from the limits,
        // which must be the same ones given to check_shape.
        const json::ShapeFault& fault = shape.error();
        if (fault.kind == json::ShapeFault::Kind::NotJson) return failure(fault.detail);
        return failure(json::describe(fault, "the portal's document", json::kServerDocumentLimits));
    }
    // The parser reports errors by throwing; catching here keeps the promise that callers see only
    // an error value.
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        return failure(json::without_exception_tag(error.what()));
    }
}

PortalSettings PortalSettings::built_in() {
    return PortalSettings{std::string(config::kPortalOrigin), std::string(config::kExtraCaPem)};
}

// The path is appended to the base as it stands, so it must begin with a slash.
std::expected<Json, std::string> portal_request(const PortalSettings& settings,
                                                std::string_view path) {
    net::ClientOptions options{
        .headers = {{"Accept", "*/*"},
                    {"User-Agent", "KestrunePC/" + std::string(config::kVersion)}},
        .time_limit = kTimeLimit,
        .stall_limit = std::nullopt,
        .extra_ca_pem = settings.extra_ca_pem,
    };
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return failure(std::move(client.error().description));

    // Chunks can split the JSON anywhere, so they are joined here and parsed only when complete.
    // The handlers hold a reference to this string, which must outlive the get call.
    std::string body;
    auto outcome =
        client->get(settings.base + std::string(path),
                    net::BodyHandlers{
                        // A status outside 2xx is the whole answer: its body is not downloaded.
                        .on_head =
                            [](const net::ResponseHead& head) {
                                const bool success = head.status >= 200 && head.status <= 299;
                                return success ? net::Flow::Continue : net::Flow::Stop;
                            },
                        .on_chunk =
                            [&](std::string_view chunk) {
                                body += chunk;
                                return net::Flow::Continue;
                            },
                    });
    if (!outcome) return failure(std::move(outcome.error().description));
    // on_head can stop the transfer but cannot word an error, so the status is tested again.
    // Without this, a 404 would reach the parser as an empty body and be reported as a syntax
    // error.
    if (const int status = outcome->head.status; status < 200 || status > 299) {
        return failure("el portal respondió " + std::to_string(status) + " " +
                       std::string(net::reason_phrase(status)));
    }
    return parse_portal_document(body);
}

// The request finishes before this returns, so the calling thread may be held for up to the time
// limit.
CommandResult estado(CommandContext&) {
    return portal_request(PortalSettings::built_in(), kPortalStatusPath);
}

CommandResult novedades(CommandContext&) {
    return portal_request(PortalSettings::built_in(), kPortalNewsPath);
}

}  // namespace kestrune::app
