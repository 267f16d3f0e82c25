// The portal request against a real HTTPS portal on loopback: documents passed through, the
// strict JSON reading, redirects, statuses, the request's headers, time limit, proxies,
// certificates and calls in flight at the same time.
#include "app/portal/portal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/environment.hpp"
#include "support/https_server.hpp"
#include "support/json_shapes.hpp"
#include "support/silent_listener.hpp"
#include "support/small_stack.hpp"
#include "support/tinyproxy.hpp"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using kestrune::testing::HttpsServer;

// "slow" is missing on purpose: the host does not look inside the document.
constexpr std::string_view kStatusDocument =
    R"({"mundos": {"midfast": {"online": true, "players": 12}}, "extra": [1, 2.5, null]})";
constexpr std::string_view kNewsDocument =
    R"({"versiones": [{"version": "1.0.3", "fecha": "2024-05-01", "titulo": "Otoño",
        "destacados": ["más rápido"]}]})";

// Member order is not part of the contract: compare as unordered JSON.
nlohmann::json unordered(const Json& value) {
    // nlohmann::json keeps object members in a sorted map, so the trip through text drops the
    // order that Json had. Array order still counts.
    return nlohmann::json::parse(value.dump());
}

// Reads the server's certificate file whole, as the PEM text that settings() hands over as an
// extra authority. If the file can't be opened the result is an empty string, and requests then
// fail as in RefusesACertificateFromAnUnknownAuthority.
std::string test_ca_pem() {
    std::ifstream file(kestrune::testing::TestCertificate::get().certificate, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Each test gets its own server and its own state. Handlers run on the server's threads while the
// test body runs on another, so whatever both touch is either atomic or guarded by mutex_.
class PortalTest : public ::testing::Test {
  protected:
    // The server goes on writing to clients that have hung up.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // All routes are registered before start(), so no request can meet a half-filled routing
    // table. The handlers capture this, which ties them to the fixture's lifetime.
    PortalTest() {
        auto& routes = server_.routes();
        routes.Get("/api/estado", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(document_or(kStatusDocument), "application/json");
        });
        routes.Get("/api/launcher", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(document_or(kNewsDocument), "application/json");
        });
        routes.Get(R"(/moved/(\d+))",
                   [](const httplib::Request& request, httplib::Response& response) {
                       // A body of its own, as real servers send: only the final document counts.
                       response.set_content("<p>moved</p>", "text/html");
                       // The status comes from the path, so /moved/301 answers 301. The target has
                       // no scheme or host, so the client has to resolve it against the origin it
                       // asked.
                       response.set_redirect("/api/estado", std::stoi(request.matches[1]));
                   });
        routes.Get("/body", [this](const httplib::Request&, httplib::Response& response) {
            // The test thread replaces the status and body through serve_body, so both are read
            // under one lock and always belong together.
            std::lock_guard lock(mutex_);
            response.status = body_status_;
            // Neither the Content-Type nor its absence matters.
            response.body = body_;
        });
        // A large body behind any status: it must not be downloaded.
        routes.Get(R"(/status/(\d+))",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       response.status = std::stoi(request.matches[1]);
                       // The length is declared up front and the body is produced in 64 KiB
                       // pieces: 2^30 / 65536 = 16384 pieces fill it exactly, with no shorter
                       // piece at the end.
                       response.set_content_provider(
                           kLargeBody, "application/json",
                           [this, piece = std::string(64 * 1024, ' ')](std::size_t, std::size_t,
                                                                       httplib::DataSink& sink) {
                               // A failed write means the client has gone. Returning false ends
                               // the response, and only pieces that were written reach the count
                               // below.
                               if (!sink.write(piece.data(), piece.size())) return false;
                               large_written_ += piece.size();
                               return true;
                           },
                           [this](bool) { ++large_ended_; });
                   });
        routes.Get("/headers", [](const httplib::Request& request, httplib::Response& response) {
            nlohmann::json names = nlohmann::json::array();
            for (const auto& [name, value] : request.headers) {
                // cpp-httplib adds the socket's addresses as pseudo-headers.
                if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) {
                    // The names go back as JSON, so the test can check what arrived at the server
                    // rather than what the client meant to send.
                    names.push_back(name);
                }
            }
            response.set_content(
                nlohmann::json{{"names", names},
                               {"user_agent", request.get_header_value("User-Agent")},
                               {"accept", request.get_header_value("Accept")}}
                    .dump(),
                "application/json");
        });
        // "/slow" answers once the test says so (or after 5 s); "/fast" at once.
        routes.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
            // A unique_lock is needed because wait_for gives the mutex up while it waits;
            // release_slow() and wait_for_slow_to_start() both take the same mutex.
            std::unique_lock lock(mutex_);
            slow_entered_ = true;
            // One condition variable serves both directions, "entered" and "released". Each waiter
            // checks its own flag, so being woken for the other one does no harm.
            changed_.notify_all();
            // The predicate also covers a release that came before the wait began. The result is
            // ignored: after a timeout the route answers just the same.
            changed_.wait_for(lock, 5s, [&] { return slow_released_; });
            response.set_content(R"({"which": "slow"})", "application/json");
        });
        routes.Get("/fast", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"which": "fast"})", "application/json");
        });
        server_.start();
    }
    // A handler still waiting in "/slow" is let go before the members are destroyed, so stopping
    // the server need not sit out the rest of its 5 s.
    ~PortalTest() override { release_slow(); }

    PortalSettings settings() const { return PortalSettings{server_.origin(), test_ca_pem()}; }

    // Takes effect for requests sent afterwards and stays until the next call, so each row of a
    // table has to call it before its request.
    void serve_body(int status, std::string body) {
        std::lock_guard lock(mutex_);
        body_status_ = status;
        body_ = std::move(body);
    }
    // What both document paths serve from now on, in place of their usual documents.
    void serve_documents(std::string document) {
        std::lock_guard lock(mutex_);
        documents_ = std::move(document);
    }
    // Returns a copy made under the lock. A view into documents_ could dangle as soon as
    // serve_documents replaced the string.
    std::string document_or(std::string_view usual) {
        std::lock_guard lock(mutex_);
        return documents_.value_or(std::string(usual));
    }
    // Returns at once if the handler is already inside, and false if no request has reached
    // "/slow" within 5 s.
    bool wait_for_slow_to_start() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return slow_entered_; });
    }
    // The flag is never set back, so from here on "/slow" answers at once for the rest of this
    // test.
    void release_slow() {
        std::lock_guard lock(mutex_);
        slow_released_ = true;
        changed_.notify_all();
    }

    static constexpr std::size_t kLargeBody = std::size_t{1} << 30;
    // Bytes written by the "/status" route, summed over all its requests in one test and never
    // reset between rows.
    std::atomic<std::size_t> large_written_{0};
    // Rises when a large response is over, whether it was sent in full or broken off; the callback
    // ignores its success flag. Tests compare it with an earlier reading.
    std::atomic<int> large_ended_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int body_status_ = 200;
    std::string body_;
    // No value means the usual documents. An empty string would be a value, and would be served as
    // an empty body.
    std::optional<std::string> documents_;
    bool slow_entered_ = false;
    bool slow_released_ = false;
    HttpsServer server_;  // last: it stops before the state its handlers use goes away
};

TEST_F(PortalTest, PassesTheDocumentThrough) {
    const struct {
        std::string_view path;
        std::string_view document;
    } rows[] = {{kPortalStatusPath, kStatusDocument}, {kPortalNewsPath, kNewsDocument}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto result = portal_request(settings(), row.path);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(unordered(*result), nlohmann::json::parse(row.document));
    }
}

TEST_F(PortalTest, DeepOrWideDocumentsAreRefusedBeforeTheyAreBuilt) {
    // 2000 members are well over the limit of 1024 that the expected error names, while the
    // nesting stays shallow, so only the width can be the cause.
    const std::string wide = testing::object_of(2000, R"({"online":true})");
    const struct {
        std::string_view name;
        std::string document;
        std::string error;
    } cases[] = {
        {"70,000 levels deep", R"({"mundos":)" + testing::nested_arrays(70'000) + "}",
         "the portal's document nests deeper than 32 levels"},
        {"2,000 worlds", R"({"mundos":)" + wide + "}",
         "the portal's document has an object of more than 1024 members"},
    };
    // Both paths get each document, which shows that the limits belong to the request itself and
    // not to one kind of document.
    for (const auto& c : cases) {
        serve_documents(c.document);
        for (std::string_view path : {kPortalStatusPath, kPortalNewsPath}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::string(path));
            // The result is filled in by the lambda, so it starts empty. It may be dereferenced
            // only after the assertion that the small-stack run succeeded: code that recursed once
            // per level would need 70,000 frames there.
            std::optional<std::expected<Json, std::string>> result;
            ASSERT_TRUE(kestrune::testing::run_on_small_stack(
                [&] { result = portal_request(settings(), path); }));
            ASSERT_FALSE(result->has_value());
            EXPECT_EQ(result->error(), c.error);
        }
    }
}

TEST_F(PortalTest, ReadsExactlyOneJsonValueWithWhitespaceAround) {
    const struct {
        std::string_view name;
        // 201 counts as success like 200. 204 does too, but its empty body holds no JSON value, so
        // that row still expects an error.
        int status;
        // The rows with a NUL byte need the s suffix, which keeps the literal's full length.
        // Without it the string would stop at the NUL, leaving "{}", a valid document, and the row
        // would test nothing.
        std::string body;
        std::optional<std::string_view> value;  // none: an error
    } rows[] = {
        {"object", 200, R"({"a": 1})", R"({"a": 1})"},
        {"followed by a line feed", 200, "{\"a\": 1}\n", R"({"a": 1})"},
        {"all four whitespace characters", 200, " \t\r\n[1, 2] \r\n\t ", "[1, 2]"},
        {"a string, not an object", 201, R"("texto")", R"("texto")"},
        {"null", 200, "null", "null"},
        {"followed by other text", 200, "{} x", std::nullopt},
        {"two values", 200, "{}{}", std::nullopt},
        {"followed by a NUL byte", 200, "{}\0"s, std::nullopt},
        {"NUL byte and text after it", 200, "{}\0junk"s, std::nullopt},
        {"byte-order mark first", 200, "\xEF\xBB\xBF{}", std::nullopt},
        {"form feed is not JSON whitespace", 200, "\f{}", std::nullopt},
        {"unterminated", 200, R"({"a": )", std::nullopt},
        {"empty 200", 200, "", std::nullopt},
        {"204 No Content", 204, "", std::nullopt},
        {"whitespace only", 200, " \n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        serve_body(row.status, row.body);
        auto result = portal_request(settings(), "/body");
        if (row.value) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(unordered(*result), nlohmann::json::parse(*row.value));
        } else {
            ASSERT_FALSE(result.has_value()) << result->dump();
            EXPECT_FALSE(result.error().empty());
            // "el portal" opens the messages about a status, such as "el portal respondió 404 Not
            // Found". A reading error has to be distinguishable from those, and the next check
            // keeps it to a single line.
            EXPECT_FALSE(result.error().starts_with("el portal")) << result.error();
            EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
        }
    }
}

// The first answer carries an HTML body. If any of it were kept in front of the final document,
// the strict reading would refuse the whole.
TEST_F(PortalTest, FollowsRedirectsToTheFinalDocument) {
    for (const std::string_view path : {"/moved/301", "/moved/302"}) {
        SCOPED_TRACE(path);
        auto result = portal_request(settings(), path);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(unordered(*result), nlohmann::json::parse(kStatusDocument));
    }
}

// The message is the code followed by its standard reason phrase; 599 has none, which shows the
// fallback text.
TEST_F(PortalTest, AStatusOutsideSuccessIsTheErrorAndItsBodyIsNotDownloaded) {
    const struct {
        int status;
        std::string_view error;
    } rows[] = {
        {404, "el portal respondió 404 Not Found"},
        {503, "el portal respondió 503 Service Unavailable"},
        {599, "el portal respondió 599 <unknown status code>"},
        {300, "el portal respondió 300 Multiple Choices"},  // a redirect without a target
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        // Read before the request, because the server may notice the dropped connection before
        // portal_request has even returned.
        const int ended_before = large_ended_.load();
        auto result = portal_request(settings(), "/status/" + std::to_string(row.status));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.error);
        // The connection is dropped, so the server's writes fail long before the end.
        const auto deadline = Clock::now() + 5s;
        // The server finds out on its own thread, some time after the client has hung up, hence
        // the polling. If the deadline passes first, the check after the loop fails.
        while (large_ended_.load() == ended_before && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(large_ended_.load(), ended_before);
        // The limit is 2^30 / 16 = 64 MiB for all rows so far together, as the counter keeps
        // growing. It leaves room for what socket buffers take in before a write fails.
        EXPECT_LT(large_written_.load(), kLargeBody / 16);
    }
}

TEST_F(PortalTest, SendsOnlyTheLauncherHeaders) {
    auto result = portal_request(settings(), "/headers");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["user_agent"], "KestrunePC/1.0.3");
    // This is the value libcurl sends when no Accept header is set.
    EXPECT_EQ((*result)["accept"], "*/*");
    // No Accept-Encoding (nor anything else) beside the host and the two headers.
    std::set<std::string> names;
    for (const auto& name : (*result)["names"])
        names.insert(name.get<std::string>());
    // Comparing the whole set makes a header too many fail just as a missing one does, whatever
    // order they arrived in.
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host", "User-Agent"}));
}

TEST_F(PortalTest, RefusesACertificateFromAnUnknownAuthority) {
    // The same server as elsewhere, but without its certificate as an authority, so the TLS
    // handshake has to fail. The wording of the error is left open.
    auto result = portal_request(PortalSettings{server_.origin(), ""}, kPortalStatusPath);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
}

TEST_F(PortalTest, CallsInFlightAreAnsweredIndependently) {
    // Declared before the threads, so that both outlive them: each jthread joins in its destructor
    // if the test returns early.
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto call = [&](std::string path) {
        auto result = portal_request(settings(), path);
        // The lock is taken only once the request is over. Held around the request, it would
        // itself force the calls into sequence.
        std::lock_guard lock(order_mutex);
        // An error text takes the place of the answer, so a failed call shows up in the final
        // comparison.
        order.push_back(result ? (*result)["which"].get<std::string>() : result.error());
    };
    std::jthread slow(call, "/slow");
    // "fast" may start only when "slow" is known to be held in its handler; otherwise the order
    // would prove nothing.
    ASSERT_TRUE(wait_for_slow_to_start());
    std::jthread fast(call, "/fast");
    // Joining "fast" before the release fixes the order. If calls waited for each other, "fast"
    // would get through only after the 5 s limit in "/slow", and the list would read slow, fast.
    fast.join();
    release_slow();
    slow.join();
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// The proxy environment is libcurl's to read: nothing in the launcher names a proxy.
TEST_F(PortalTest, GoesThroughTheProxyThatTheEnvironmentNames) {
    kestrune::testing::Tinyproxy proxy(server_.port());
    ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
    // The host and port as a CONNECT request names them, which is what the proxy's count is looked
    // up by.
    const std::string authority = "127.0.0.1:" + std::to_string(server_.port());

    const struct {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> variables;
        bool through_proxy;
    } rows[] = {
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
        {"https_proxy", {{"https_proxy", proxy.url()}}, true},
        {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
        {"NO_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"no_proxy", {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
        {"none", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kestrune::testing::EnvironmentOverride environment;
        // Both spellings of every variable are cleared first, so a proxy set on the machine
        // running the tests can't leak into a row.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.unset(name);
        }
        for (const auto& [name, value] : row.variables)
            environment.set(name, value);

        // The count goes on growing from row to row, so only the difference says whether this
        // request went through the proxy.
        const int before = proxy.connects_to(authority);
        auto result = portal_request(settings(), kPortalStatusPath);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(unordered(*result), nlohmann::json::parse(kStatusDocument));
        // The proxy logs the request line before it connects on, so the count is settled.
        EXPECT_EQ(proxy.connects_to(authority) - before, row.through_proxy ? 1 : 0);
    }
}

// The connection is accepted but the TLS handshake gets no reply, so the time limit has to cover
// that phase too. No certificate is needed, as none is ever presented.
TEST(PortalSilence, AServerThatSaysNothingFailsAfterTenSeconds) {
    kestrune::testing::SilentListener listener;
    const PortalSettings settings{"https://127.0.0.1:" + std::to_string(listener.port()), ""};
    const auto started = Clock::now();
    auto result = portal_request(settings, kPortalStatusPath);
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    // The lower bound allows 100 ms for timers that fire slightly early; the upper one leaves 3 s
    // for a busy machine.
    EXPECT_GE(elapsed, 9900ms) << result.error();
    EXPECT_LT(elapsed, 13s) << result.error();
    // A single connection shows that the request isn't tried again after the time limit.
    EXPECT_EQ(listener.accepted(), 1);
}

}  // namespace
}  // namespace kestrune::app
