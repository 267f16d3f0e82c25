// A small HTTP client on libcurl: one easy handle per client, GET only, a streamed or a whole
// body. Transport failures and HTTP answers are kept apart: any status (404 as much as 200) is
// an answer; only a transfer that did not complete is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::net {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class RedirectSchemes {
    HttpOrHttps,
    HttpsOnly,  // a redirect to http fails the request
};

struct ClientOptions {
    // Sent with every request, in this order, in place of libcurl's own Accept and User-Agent.
    Headers headers;
    // The whole exchange, from connecting until the last byte of the body; none: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // The transfer fails when (about) no byte arrives for this long, and connecting (TLS
    // handshake included) may take no longer; none: no such check.
    std::optional<std::chrono::seconds> stall_limit;
    // Certificates (PEM text) trusted in addition to the system's store; empty: the system's
    // store alone.
    std::string extra_ca_pem;
    RedirectSchemes redirects = RedirectSchemes::HttpOrHttps;
};

// A transfer that did not complete: no connection, TLS refused, time limit, too many
// redirects, connection lost while reading the body; a redirect to a scheme the client does not
// follow; a response sent with a transfer coding other than chunked. The text is libcurl's
// one-line description, or ours for the last two.
struct TransferError {
    std::string description;
};

// The status line and headers of the final response (after redirects).
struct ResponseHead {
    int status = 0;
    Headers headers;
    // The announced Content-Length; none when the response does not announce one.
    std::optional<std::uint64_t> content_length;
};

enum class Flow { Continue, Stop };

struct BodyHandlers {
    // Called once, before the first chunk (also when there is no body).
    std::function<Flow(const ResponseHead&)> on_head;
    // Called for every piece of the body, in order. Stop ends the transfer at once.
    std::function<Flow(std::string_view)> on_chunk;
};

enum class Ending { Complete, StoppedByHandler };

struct StreamOutcome {
    ResponseHead head;
    Ending ending = Ending::Complete;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
};

// Every client verifies certificates and host names, speaks HTTP/1.1 without compressed
// encodings (a body sent with a transfer coding other than chunked fails before any of it is
// read; a Content-Encoding is handed on undecoded), follows at most 10 redirects (to http or
// https, or to https only) and takes its proxy from the environment the way libcurl does
// (https_proxy, all_proxy, no_proxy, upper or lower case) or, when that names none, from the
// system's Internet Settings (Windows; see system_proxy.hpp).
// A client is used by one thread at a time; make one per call.
class HttpClient {
  public:
    static std::expected<HttpClient, TransferError> create(ClientOptions options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // A GET whose body goes to the handlers. An exception thrown by a handler stops the
    // transfer and is thrown again from here.
    std::expected<StreamOutcome, TransferError> get(std::string_view url, BodyHandlers handlers);
    // A GET whose whole body is kept.
    std::expected<Response, TransferError> get(std::string_view url);

  private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace kestrune::net
