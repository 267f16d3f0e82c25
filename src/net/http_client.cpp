#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "net/system_proxy.hpp"
#include "net/text.hpp"
#include "net/trusted_certificates.hpp"
#include "text/utf8.hpp"

namespace kestrune::net {
namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

constexpr long kMaxRedirects = 10;

std::unexpected<TransferError> failure(std::string description) {
    return std::unexpected(TransferError{std::move(description)});
}

// libcurl's global state, set up once for the whole process before the first handle.
std::expected<void, TransferError> initialise_libcurl() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        return failure(std::string("libcurl could not start: ") + curl_easy_strerror(result));
    }
    return {};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// The length a header block announces: one plain decimal Content-Length and no
// Transfer-Encoding (which takes precedence over Content-Length).
std::optional<std::uint64_t> announced_length(const Headers& headers) {
    if (find_header(headers, "Transfer-Encoding")) return std::nullopt;
    const auto text = find_header(headers, "Content-Length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

// The transfer codings of a header block other than chunked (which libcurl undoes as it reads),
// as the server wrote them; empty when there are none. libcurl would otherwise decode gzip or
// deflate unasked, so that a small body on the wire could become any size in memory.
std::string other_transfer_codings(const Headers& headers) {
    std::string others;
    for (const Header& header : headers) {
        if (!equal_ignoring_case(header.name, "Transfer-Encoding")) continue;
        std::string_view list = header.value;
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view coding = trim_whitespace(list.substr(0, comma));
            if (!coding.empty() && !equal_ignoring_case(coding, "chunked")) {
                if (!others.empty()) others += ", ";
                others += coding;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return others;
}

// The scheme of an absolute address, lower-cased; empty for a relative one.
std::string scheme_of(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : address.substr(0, colon)) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
        scheme += letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme;
}

// The code in a status line such as "HTTP/1.1 404 Not Found"; 0 when there is none.
int status_code(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    line.remove_prefix(space + 1);
    int code = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), code);
    if (error != std::errc() || end != line.data() + 3) return 0;
    return code;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    Transfer(CURL* curl, BodyHandlers& body_handlers) : handle(curl), handlers(body_handlers) {}

    CURL* handle;
    BodyHandlers& handlers;
    ResponseHead block;  // the response whose headers are being read, then the final one
    bool block_redirects = false;
    bool head_delivered = false;
    bool stopped = false;
    // Why the client itself ended the transfer (a transfer coding it does not take).
    std::optional<std::string> refused;
    // The last redirect's target as the server wrote it.
    std::string location;
    std::exception_ptr exception;
    char error[CURL_ERROR_SIZE] = {};

    // Hands the final response's head to the handler; false when the handler stops.
    bool deliver_head() {
        head_delivered = true;
        if (block.status == 0) {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            block.status = static_cast<int>(status);
        }
        block.content_length = announced_length(block.headers);
        if (const std::string codings = other_transfer_codings(block.headers); !codings.empty()) {
            refused = "the server sent the response with the transfer coding " + codings +
                      ", which is not accepted (only chunked is)";
            return false;
        }
        if (handlers.on_head && handlers.on_head(block) == Flow::Stop) stopped = true;
        return !stopped;
    }

    // One header line, CRLF included. Returns false to stop the transfer.
    bool header_line(std::string_view line) {
        if (head_delivered) return true;  // trailers after a chunked body
        if (line.starts_with("HTTP/")) {
            block = {};
            block.status = status_code(line);
            block_redirects = false;
            return true;
        }
        if (line == "\r\n" || line == "\n") {
            // The end of a block: an interim (1xx) response is followed by the real one, and a
            // redirect that libcurl follows by the next response; any other block is final.
            if (block.status >= 100 && block.status < 200) return true;
            if (block_redirects) return true;  // decided at the first body byte or the end
            return deliver_head();
        }
        const bool continued = line.starts_with(' ') || line.starts_with('\t');
        if (continued && !block.headers.empty()) {
            block.headers.back().value += ' ';
            block.headers.back().value += trim_whitespace(line);
            return true;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        Header header{std::string(trim_whitespace(line.substr(0, colon))),
                      std::string(trim_whitespace(line.substr(colon + 1)))};
        if (block.status >= 300 && block.status < 400 &&
            equal_ignoring_case(header.name, "Location") && !header.value.empty()) {
            block_redirects = true;
            location = header.value;
        }
        block.headers.push_back(std::move(header));
        return true;
    }

    bool body_chunk(std::string_view chunk) {
        if (!head_delivered && !deliver_head()) return false;
        if (chunk.empty() || !handlers.on_chunk) return true;
        if (handlers.on_chunk(chunk) == Flow::Stop) stopped = true;
        return !stopped;
    }
};

// libcurl stops a transfer when a callback returns anything but the size it was given.
template <bool (Transfer::*step)(std::string_view)>
std::size_t callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        return (transfer.*step)(std::string_view(data, length)) ? length : 0;
    } catch (...) {
        transfer.exception = std::current_exception();
        return 0;
    }
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (equal_ignoring_case(header.name, name)) return header.value;
    }
    return std::nullopt;
}

struct HttpClient::Handle {
    // Declared first: the transfer handle uses it until the handle is gone.
    std::shared_ptr<const void> trusted;
    CurlHandle curl;
    HeaderList headers;
    RedirectSchemes redirects = RedirectSchemes::HttpOrHttps;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, TransferError> HttpClient::create(ClientOptions options) {
    if (auto initialised = initialise_libcurl(); !initialised) {
        return std::unexpected(initialised.error());
    }
    auto handle = std::make_unique<Handle>();
    handle->redirects = options.redirects;
    handle->curl.reset(curl_easy_init());
    if (!handle->curl) return failure("libcurl could not create a transfer handle");
    CURL* const curl = handle->curl.get();

    for (const auto& header : options.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* const head = curl_slist_append(handle->headers.get(), line.c_str());
        if (head == nullptr) return failure("out of memory for the request headers");
        // The first append creates the list; the others return the same head.
        if (head != handle->headers.get()) handle->headers.reset(head);
    }

    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) result = curl_easy_setopt(curl, option, value);
    };
    // Time limits without SIGALRM: the process has other threads.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPHEADER, handle->headers.get());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    const bool https_only = options.redirects == RedirectSchemes::HttpsOnly;
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    set(CURLOPT_REDIR_PROTOCOLS, https_only ? static_cast<long>(CURLPROTO_HTTPS)
                                            : static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Neither a Content-Encoding nor a transfer coding is asked for or undone (chunked aside,
    // which is framing), and nothing is decoded that a server sends unasked.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_TRANSFER_ENCODING, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's answer to CONNECT is not the server's response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, 512L * 1024);
    if (options.time_limit) {
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit->count()));
    }
    if (options.stall_limit) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit->count()));
        // The speed check starts with the transfer; connecting and the TLS handshake have their
        // own limit, 300 s unless set: a server that never answers the handshake is a stall too.
        set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stall_limit->count()));
    }
    if (result == CURLE_OK) {
        auto trusted = trust_certificates(curl, options.extra_ca_pem);
        if (!trusted) return failure("the HTTP client could not be set up: " + trusted.error());
        handle->trusted = std::move(*trusted);
    }
    if (result != CURLE_OK) {
        return failure(std::string("the HTTP client could not be set up: ") +
                       curl_easy_strerror(result));
    }
    return HttpClient(std::move(handle));
}

namespace {

// The system's proxy for `address` when the environment names none: empty for libcurl's own
// choice. Decided for the first address; redirects keep it.
std::string system_proxy_for(const std::string& address) {
    const auto settings = platform::internet_settings();
    if (!settings || !settings->proxy_enabled) return {};
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
    if (!parts || curl_url_set(parts.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parts.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parts.get(), CURLUPART_HOST, &host, 0);
    const std::unique_ptr<char, decltype(&curl_free)> scheme_owner(scheme, &curl_free);
    const std::unique_ptr<char, decltype(&curl_free)> host_owner(host, &curl_free);
    if (scheme == nullptr || host == nullptr || environment_names_a_proxy(scheme)) return {};
    return proxy_for(*settings, scheme, host);
}

}  // namespace

namespace {

// One request on the handle, its callbacks pointed at `transfer` only while it runs.
CURLcode perform(CURL* curl, const std::string& address, Transfer& transfer) {
    CURLcode result = curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    if (result == CURLE_OK) {
        // Null: libcurl's own choice, the environment's proxy or none.
        const std::string proxy = system_proxy_for(address);
        result = curl_easy_setopt(curl, CURLOPT_PROXY, proxy.empty() ? nullptr : proxy.c_str());
    }
    if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error);
    if (result == CURLE_OK) {
        result = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &callback<&Transfer::header_line>);
    }
    if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (result == CURLE_OK) {
        result = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &callback<&Transfer::body_chunk>);
    }
    if (result == CURLE_OK) result = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (result == CURLE_OK) result = curl_easy_perform(curl);
    // The handle must not point into the caller's frame once it returns.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    return result;
}

// libcurl refuses a response whose Content-Length is not a number ("abc", "-5") before its
// first body byte. Such a length only means the size is unknown: the request is sent again on
// a connection of its own with Content-Length ignored, and the body read to its framing or the
// connection's end.
bool refused_content_length(CURLcode result, const Transfer& transfer) {
    return result == CURLE_WEIRD_SERVER_REPLY && !transfer.head_delivered &&
           std::string_view(transfer.error).starts_with("Invalid Content-Length");
}

CURLcode perform_without_content_length(CURL* curl, const std::string& address,
                                        Transfer& transfer) {
    curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    const CURLcode result = perform(curl, address, transfer);
    curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 0L);
    return result;
}

}  // namespace

std::expected<StreamOutcome, TransferError> HttpClient::get(std::string_view url,
                                                            BodyHandlers handlers) {
    CURL* const curl = handle_->curl.get();
    const std::string address(url);
    std::optional<Transfer> attempt(std::in_place, curl, handlers);
    CURLcode result = perform(curl, address, *attempt);
    if (refused_content_length(result, *attempt) && !attempt->exception) {
        attempt.emplace(curl, handlers);
        result = perform_without_content_length(curl, address, *attempt);
    }
    Transfer& transfer = *attempt;

    if (transfer.exception) std::rethrow_exception(transfer.exception);
    if (transfer.refused) return failure(std::move(*transfer.refused));
    if (result == CURLE_UNSUPPORTED_PROTOCOL && handle_->redirects == RedirectSchemes::HttpsOnly &&
        !transfer.location.empty() && scheme_of(transfer.location) != "https" &&
        !scheme_of(transfer.location).empty()) {
        return failure("the server redirected the request to " +
                       text::printable(transfer.location) +
                       ", which is not https: this request follows redirects to https only");
    }
    if (transfer.stopped) return StreamOutcome{std::move(transfer.block), Ending::StoppedByHandler};
    if (result != CURLE_OK) {
        const std::string_view described = trim_whitespace(transfer.error);
        return failure(described.empty() ? std::string(curl_easy_strerror(result))
                                         : std::string(described));
    }
    // A response without a body (or a redirect that was not followed) ends here.
    if (!transfer.head_delivered) transfer.deliver_head();
    return StreamOutcome{std::move(transfer.block),
                         transfer.stopped ? Ending::StoppedByHandler : Ending::Complete};
}

std::expected<Response, TransferError> HttpClient::get(std::string_view url) {
    std::string body;
    auto outcome = get(url, BodyHandlers{.on_head = {}, .on_chunk = [&](std::string_view chunk) {
                                             body += chunk;
                                             return Flow::Continue;
                                         }});
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return Response{outcome->head.status, std::move(outcome->head.headers), std::move(body)};
}

}  // namespace kestrune::net
