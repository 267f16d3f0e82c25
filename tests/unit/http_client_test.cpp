// The HTTP client against real HTTPS servers on loopback: streaming, stopping, time limits,
// redirects, statuses as answers and certificate checks; and the reason-phrase table.
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/reason_phrase.hpp"
#include "support/gate.hpp"
#include "support/https_server.hpp"
#include "support/silent_listener.hpp"
#include "support/temporary_folder.hpp"

namespace kestrune::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrune::testing::Gate;
using kestrune::testing::HttpsServer;
using kestrune::testing::TestCertificate;

// Reads the file as raw bytes, so certificates and gzip output come through unchanged. A file that
// cannot be opened gives an empty string, with no test failure raised here.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The test certificate is self-signed, so it is its own certificate authority.
ClientOptions trusting_test_ca() {
    // The tests take these options as a base and change the one field they are about. The 10 s
    // overall limit ends a transfer that hangs. The stall limit is off, so a test about stalling
    // has to set it.
    return ClientOptions{.headers = {},
                         .time_limit = 10s,
                         .stall_limit = std::nullopt,
                         .extra_ca_pem = read_file(TestCertificate::get().certificate)};
}

// Makes a new client per call, so a test that needs two requests on the same client has to keep
// the result. When creation fails there is no client to return, so the reason is recorded as a
// failure and the process ends.
HttpClient make_client(ClientOptions options = trusting_test_ca()) {
    auto client = HttpClient::create(std::move(options));
    if (!client) {
        ADD_FAILURE() << client.error().description;
        std::abort();
    }
    // Moves the client out of the expected that holds it; returning a plain `*client` would ask
    // for a copy.
    return std::move(*client);
}

// Polls every 10 ms, for conditions that a server thread makes true. The condition is tested
// before the deadline, so one that already holds returns true without sleeping, even with a limit
// of zero, and it is tested once more after the last sleep.
template <class Condition>
bool eventually(Condition condition, Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Bytes that do not repeat at any small period, so a lost or reordered piece shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes; adding i / 251 shifts the sequence as
    // it goes. Byte 0 is 0, while byte 256 is (1792 + 1) % 256 = 1.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// Gives each test a server of its own. A test adds its handlers through `server_.routes()`, calls
// `server_.start()`, and then asks for `url(path)`. The base is written `::testing::Test` because
// a plain `testing` inside kestrune::net finds kestrune::testing first.
class HttpClientTest : public ::testing::Test {
  protected:
    // The server goes on writing to clients that have hung up.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    // Handlers still waiting must be let go before the server stops.
    ~HttpClientTest() override { gate_.open(); }

    // `path` brings its own leading slash: it is joined to the origin with nothing in between.
    std::string url(std::string_view path) const { return server_.origin() + std::string(path); }

    // Declared before the server and so destroyed after it: a handler that is still running while
    // the server goes down can still use the gate.
    Gate gate_;
    HttpsServer server_;
};

// The rows -404 and 1404 lie around a status that has a phrase: a lookup that dropped the sign or
// the thousands digit would answer "Not Found" for them.
TEST(HttpReasonPhrase, GivesTheRegisteredPhraseOrAStandIn) {
    const struct {
        int status;
        std::string_view phrase;
    } rows[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {203, "Non-Authoritative Information"},
        {226, "IM Used"},
        {301, "Moved Permanently"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {451, "Unavailable For Legal Reasons"},
        {503, "Service Unavailable"},
        {511, "Network Authentication Required"},
        // Unassigned or "(Unused)" in the registry, or outside the range of statuses.
        {104, "<unknown status code>"},
        {306, "<unknown status code>"},
        {418, "<unknown status code>"},
        {509, "<unknown status code>"},
        {599, "<unknown status code>"},
        {0, "<unknown status code>"},
        {-404, "<unknown status code>"},
        {1404, "<unknown status code>"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(reason_phrase(row.status), row.phrase) << row.status;
}

TEST_F(HttpClientTest, HandsOverTheHeadThenTheBodyInOrder) {
    const std::string body = pattern(1'000'000);
    // Writes one piece of the body from `offset`, for both routes. At 7,001 bytes a piece,
    // 1,000,000 bytes take 142 full pieces and a last one of 5,858, which the minimum keeps inside
    // the body.
    const auto provide = [&](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t piece = std::min<std::size_t>(7'001, body.size() - offset);
        return sink.write(body.data() + offset, piece);
    };
    server_.routes().Get("/fixed", [&](const httplib::Request&, httplib::Response& response) {
        // The provider runs after the route handler has returned, so it must not refer to the
        // handler's own locals. It holds a copy of `provide`, which refers to the test's `body`.
        response.set_content_provider(
            body.size(), "application/octet-stream",
            [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return provide(offset, sink);
            });
    });
    server_.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [=, &body](std::size_t offset, httplib::DataSink& sink) {
                // A chunked response announces no size, so the provider has to say where it ends:
                // once the offset has reached the body's size, done() closes the framing and
                // nothing more is written.
                if (offset == body.size()) {
                    sink.done();
                    return true;
                }
                return provide(offset, sink);
            });
    });
    server_.start();

    // The same body under both framings: the fixed route announces 1,000,000 bytes in its head,
    // and the chunked one has no length to report.
    const struct {
        std::string_view path;
        std::optional<std::uint64_t> announced;
    } rows[] = {{"/fixed", body.size()}, {"/chunked", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Stays empty until on_head has run, which is how on_chunk can tell a chunk that came too
        // early.
        std::optional<ResponseHead> head;
        std::string received;
        int chunks = 0;
        int chunks_before_head = 0;
        auto outcome =
            make_client().get(url(row.path), BodyHandlers{.on_head =
                                                              [&](const ResponseHead& seen) {
                                                                  head = seen;
                                                                  return Flow::Continue;
                                                              },
                                                          .on_chunk =
                                                              [&](std::string_view chunk) {
                                                                  if (!head) ++chunks_before_head;
                                                                  ++chunks;
                                                                  received += chunk;
                                                                  return Flow::Continue;
                                                              }});
        ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
        EXPECT_EQ(outcome->ending, Ending::Complete);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->content_length, row.announced);
        EXPECT_EQ(chunks_before_head, 0);
        // More than one chunk shows that the body was passed on while it arrived, not gathered and
        // handed over whole.
        EXPECT_GT(chunks, 1);
        // The comparison is made inside EXPECT_TRUE, so a failure prints a length and not two
        // strings of a million bytes.
        EXPECT_TRUE(received == body) << "received " << received.size() << " bytes";
    }
}

TEST_F(HttpClientTest, AHandlerCanStopTheTransfer) {
    // 1 GiB, far more than the test is willing to move: a client that read on to the end after
    // being told to stop would push `written` past the bound checked below.
    constexpr std::size_t kAnnounced = std::size_t{1} << 30;
    // Both counters are changed on the server's threads while the test's thread reads them, hence
    // atomics.
    std::atomic<std::size_t> written{0};
    std::atomic<int> ended{0};
    server_.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            kAnnounced, "application/octet-stream",
            [&, piece = pattern(64 * 1024)](std::size_t, std::size_t, httplib::DataSink& sink) {
                // A failed write means the client has gone. Returning false ends the response,
                // after which the last callback counts it in `ended`. Bytes are added to `written`
                // only once the write has succeeded.
                if (!sink.write(piece.data(), piece.size())) return false;
                written += piece.size();
                return true;
            },
            [&](bool) { ++ended; });
    });
    server_.start();

    // Stopping at the head must leave on_chunk uncalled; stopping at the first chunk must leave it
    // called exactly once, even with more data on the way.
    const struct {
        const char* name;
        Flow at_head;
        int chunks;
    } rows[] = {{"at the head", Flow::Stop, 0}, {"at the first chunk", Flow::Continue, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter runs on across the rows, so the wait below looks for a rise above this
        // value. A wait for "at least 1" would pass at once in the second row.
        const int ended_before = ended.load();
        int chunks = 0;
        auto outcome = make_client().get(
            url("/endless"), BodyHandlers{.on_head =
                                              [&](const ResponseHead& head) {
                                                  EXPECT_EQ(head.content_length, kAnnounced);
                                                  return row.at_head;
                                              },
                                          .on_chunk =
                                              [&](std::string_view) {
                                                  ++chunks;
                                                  return Flow::Stop;
                                              }});
        ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
        // A stop asked for by a handler is a success with an ending of its own, not an error, and
        // the head stays readable in the outcome.
        EXPECT_EQ(outcome->ending, Ending::StoppedByHandler);
        EXPECT_EQ(outcome->head.status, 200);
        EXPECT_EQ(chunks, row.chunks);
        // The connection is dropped: the server's writes fail long before the announced end.
        EXPECT_TRUE(eventually([&] { return ended.load() > ended_before; }));
        // The bound is 64 MiB, or 1,024 pieces of 64 KiB, for both rows together, as `written` is
        // not reset. It is read after the wait for the response to end, when the server has given
        // up writing.
        EXPECT_LT(written.load(), kAnnounced / 16);
    }
}

TEST_F(HttpClientTest, TimeLimitsEndSlowTransfers) {
    // "/stall" sends one byte and then nothing; "/trickle" a byte every 100 ms, forever.
    server_.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain",
                                              [&](std::size_t offset, httplib::DataSink& sink) {
                                                  // The first call sends the byte that begins the
                                                  // body. The next one holds the connection open in
                                                  // silence, up to 10 s or until the fixture opens the
                                                  // gate, and then breaks the response off.
                                                  if (offset == 0) return sink.write("x", 1);
                                                  gate_.wait(10s);
                                                  return false;
                                              });
    });
    server_.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain",
                                              [&](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset > 0) gate_.wait(100ms);
                                                  // The count of 100 bounds the handler: at 100 ms a
                                                  // byte it keeps going for about 10 s, well beyond
                                                  // the 6 s within which the client has to give up.
                                                  return offset < 100 && sink.write("x", 1);
                                              });
    });
    server_.start();

    // The lower bounds sit 100 ms under the limit that should strike, and the upper ones leave
    // room for a slow machine. For "/stall" the upper bounds of 8 s and 5 s are also below the
    // handler's 10 s wait, so a pass means that the client ended the transfer and not the server.
    const struct {
        std::string_view path;
        std::optional<std::chrono::seconds> stall_limit;
        std::chrono::milliseconds time_limit;
        std::chrono::milliseconds fails_after_at_least;
        std::chrono::milliseconds fails_within;
    } rows[] = {
        // Silence trips the stall limit well before the overall limit.
        {"/stall", 1s, 20s, 900ms, 8s},
        // Bytes that keep coming satisfy the stall limit but not the overall limit.
        {"/trickle", 1s, 2500ms, 2400ms, 6s},
        {"/stall", std::nullopt, 1500ms, 1400ms, 5s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto options = trusting_test_ca();
        options.stall_limit = row.stall_limit;
        options.time_limit = row.time_limit;
        std::string received;
        const auto started = Clock::now();
        auto outcome =
            make_client(std::move(options))
                .get(url(row.path),
                     BodyHandlers{.on_head = {}, .on_chunk = [&](std::string_view chunk) {
                                      received += chunk;
                                      return Flow::Continue;
                                  }});
        const auto elapsed = Clock::now() - started;
        ASSERT_FALSE(outcome.has_value());
        EXPECT_FALSE(outcome.error().description.empty());
        EXPECT_FALSE(received.empty());  // the limits also hold once the body has begun
        EXPECT_GE(elapsed, row.fails_after_at_least) << outcome.error().description;
        EXPECT_LT(elapsed, row.fails_within) << outcome.error().description;
    }
}

// A server that takes the connection and never answers the TLS handshake: the stall limit holds
// from the first byte it waits for, so a download without an overall limit still ends.
TEST_F(HttpClientTest, TheStallLimitCoversConnectingAndTheHandshake) {
    // Accepts the TCP connection and then says nothing, so the client waits for the server's part
    // of the handshake and no certificate is ever seen.
    testing::SilentListener silent;
    auto options = trusting_test_ca();
    // The overall limit from trusting_test_ca() is still 10 s. The check for less than 8 s
    // therefore tells the two apart: a client held by the overall limit alone would fail too late.
    options.stall_limit = 1s;
    const auto started = Clock::now();
    auto outcome = make_client(std::move(options))
                       .get("https://127.0.0.1:" + std::to_string(silent.port()) + "/paquete");
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().description.find("time"), std::string::npos)
        << outcome.error().description;
    // Shows that the connection reached the listener, so the time was spent waiting on the
    // handshake and not on a connect that was refused.
    EXPECT_GE(silent.accepted(), 1);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 8s) << "libcurl's own connect limit is 300 s";
}

TEST_F(HttpClientTest, FollowsRedirectsWithinBoundsAndKeepsStatusesApartFromFailures) {
    server_.routes().Get(
        R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            // The number in the path is how many redirects are left: "/hop/10" answers with ten
            // redirects before "/hop/0" arrives, and "/hop/11" needs one more than the client
            // follows. The route's pattern lets nothing but digits through to stoi.
            const int left = std::stoi(request.matches[1]);
            if (left == 0) {
                response.set_header("X-Final", "yes");
                response.set_content("arrived", "text/plain");
            } else {
                response.set_header("X-Hop", std::to_string(left));
                response.set_content("not this one", "text/plain");
                // Odd numbers answer 302 and even ones 301, so a long chain goes through both
                // kinds.
                response.set_redirect("/hop/" + std::to_string(left - 1), left % 2 ? 302 : 301);
            }
        });
    server_.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
        // Leads from HTTPS to a local file. The client must end with a transfer error and not
        // follow the redirect out of HTTP.
        response.set_redirect("file:///etc/hostname", 302);
    });
    server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("nothing here", "text/plain");
    });
    server_.start();

    const struct {
        std::string_view path;
        // A 404 is an answer like any other, with its status and body. The empty rows are those
        // where the client gives up on the redirects and has no final response to hand back.
        std::optional<int> status;  // none: a transfer error
        std::string_view body;
    } rows[] = {
        {"/hop/0", 200, "arrived"},        {"/hop/10", 200, "arrived"},
        {"/hop/11", std::nullopt, ""},     {"/to-file", std::nullopt, ""},
        {"/missing", 404, "nothing here"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto response = make_client().get(url(row.path));
        if (!row.status) {
            // The text after << is evaluated only when the assertion fails, which is just when
            // there is a response to read. The opposite assertion below reads error() by the same
            // rule.
            ASSERT_FALSE(response.has_value()) << "status " << response->status;
            EXPECT_FALSE(response.error().description.empty());
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().description;
        EXPECT_EQ(response->status, *row.status);
        EXPECT_EQ(response->body, row.body);
        if (response->status == 200) {
            // The headers are the final response's, none of a redirect's.
            EXPECT_EQ(find_header(response->headers, "x-final"), "yes");
            // The redirects set X-Hop and the last answer does not, so finding it after "/hop/10"
            // would mean that headers of an earlier response were kept. The lower-case "x-final"
            // above also shows that names are matched without regard to case.
            EXPECT_EQ(find_header(response->headers, "X-Hop"), std::nullopt);
        }
    }
}

TEST_F(HttpClientTest, NothingIsDecodedAndOnlyChunkedFramingIsUndone) {
    // 100,000 bytes as the gzip tool packs them, in a few hundred.
    const std::string plain = [] {
        std::string text;
        // 12,500 times the 8 letters makes the 100,000 bytes.
        for (int i = 0; i < 12'500; ++i)
            text += "kestrune";
        return text;
    }();
    kestrune::testing::TemporaryFolder scratch;
    {
        // The inner scope closes the stream, and so flushes it, before gzip reads the file.
        std::ofstream file(scratch.path() / "body", std::ios::binary);
        file << plain;
    }
    // gzip puts body.gz in the place of body; -n keeps the file's name and time out of the packed
    // bytes.
    ASSERT_EQ(std::system(("gzip -n " + (scratch.path() / "body").string()).c_str()), 0);
    const std::string packed = read_file(scratch.path() / "body.gz");
    // Makes sure that packing took place: with so large a difference in size, a client that
    // unpacked the body could not pass the comparison below.
    ASSERT_LT(packed.size(), 1000u);

    // cpp-httplib frames a chunked body itself and adds its own "Transfer-Encoding: chunked"
    // after ours, which makes "gzip, chunked" as a server that packs its body would send it.
    const auto chunked = [&packed](std::string_view coding) {
        // The route keeps this handler after `chunked` has returned, so the coding is copied into
        // it. `packed` is held by reference and lives as long as the test.
        return [&packed, coding = std::string(coding)](const httplib::Request&,
                                                       httplib::Response& response) {
            response.set_header("Transfer-Encoding", coding);
            response.set_chunked_content_provider("application/octet-stream",
                                                  [&packed](std::size_t, httplib::DataSink& sink) {
                                                      // The whole body goes out in the first call, which
                                                      // also ends it, so the offset is not needed.
                                                      sink.write(packed.data(), packed.size());
                                                      sink.done();
                                                      return true;
                                                  });
        };
    };
    server_.routes().Get("/transfer-gzip", chunked("gzip"));
    // The bytes sent are still gzip's: the refusal goes by the name of the coding, before any
    // content is looked at. The upper case must come back unchanged in the error text.
    server_.routes().Get("/transfer-deflate-upper", chunked("DEFLATE"));
    // Here the header names chunked twice while the body is framed once, and the response must be
    // accepted.
    server_.routes().Get("/transfer-chunked", chunked("chunked"));
    // A content coding describes the content itself, unlike a transfer coding, so it is neither
    // refused nor undone: the caller gets the packed bytes.
    server_.routes().Get("/content-gzip",
                         [&packed](const httplib::Request&, httplib::Response& response) {
                             response.set_header("Content-Encoding", "gzip");
                             response.set_content(packed, "application/octet-stream");
                         });
    server_.start();

    const struct {
        std::string_view path;
        std::optional<std::string> body;  // none: refused with `error`
        std::string error;
    } rows[] = {
        {"/transfer-gzip", std::nullopt,
         "the server sent the response with the transfer coding gzip, which is not accepted "
         "(only chunked is)"},
        {"/transfer-deflate-upper", std::nullopt,
         "the server sent the response with the transfer coding DEFLATE, which is not accepted "
         "(only chunked is)"},
        {"/transfer-chunked", packed, ""},
        {"/content-gzip", packed, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Stays at 0 for the refused rows: the error has to come before on_chunk sees any of the
        // packed bytes.
        std::size_t chunks = 0;
        auto client = make_client();
        auto outcome = client.get(url(row.path),
                                  BodyHandlers{.on_head = {}, .on_chunk = [&](std::string_view) {
                                                   ++chunks;
                                                   return Flow::Continue;
                                               }});
        if (!row.body) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().description, row.error);
            EXPECT_EQ(chunks, 0u) << "refused before any of the body";
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
        // The call with handlers shows that the response is accepted; this one, without them,
        // collects the body so that it can be compared.
        auto response = make_client().get(url(row.path));
        ASSERT_TRUE(response.has_value()) << response.error().description;
        EXPECT_EQ(response->body, *row.body) << "handed on as sent, not unpacked";
    }
}

// libcurl refuses a Content-Length that is not a number; the client asks again and reads the
// body to its framing or to the end of the connection, the header handed on as the server wrote it.
TEST_F(HttpClientTest, AContentLengthThatIsNotANumberLeavesTheSizeUnknown) {
    const std::string body(100'000, 'k');
    // Builds a handler that sends `length` as its Content-Length, whatever the body's real size.
    // Both arguments are captured by value because the route uses them after this call has
    // returned.
    const auto serve = [&body](std::string length, bool chunked) {
        return [&body, length, chunked](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Length", length);
            const auto provider = [&body](std::size_t offset, httplib::DataSink& sink) {
                // The 100,000 bytes go out as six pieces of 16,384 and a last one of 1,696; the
                // call after that finds the offset at the end and finishes the body.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset,
                                  std::min<std::size_t>(16'384, body.size() - offset));
            };
            if (chunked) {
                response.set_chunked_content_provider("application/octet-stream", provider);
            } else {
                // No length of its own: the body ends with the connection.
                response.set_content_provider("application/octet-stream", provider);
            }
        };
    };
    server_.routes().Get("/abc-to-the-end", serve("abc", false));
    server_.routes().Get("/minus-five-chunked", serve("-5", true));
    server_.routes().set_keep_alive_max_count(1);  // each connection closes after its response
    server_.start();
    // "abc" is no number at all and "-5" is one that no length can be. The two routes also cover
    // both ways to find the end of the body, the close of the connection and the chunked framing.
    for (const auto& [path, length] :
         {std::pair{"/abc-to-the-end", "abc"}, std::pair{"/minus-five-chunked", "-5"}}) {
        SCOPED_TRACE(path);
        auto client = make_client();
        for (int request = 0; request < 2; ++request) {  // the handle is fit for the next one
            auto response = client.get(url(path));
            ASSERT_TRUE(response.has_value()) << response.error().description;
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, body);
            EXPECT_EQ(find_header(response->headers, "Content-Length"), length);
        }
    }
}

TEST_F(HttpClientTest, AnExceptionInAHandlerComesOutOfTheCall) {
    server_.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    server_.start();

    // Kept in a variable, as the request after the exception has to run on the same client.
    auto client = make_client();
    // The exception must reach the caller with its own type; an error value returned in its place
    // would fail this check.
    EXPECT_THROW(client.get(url("/"), BodyHandlers{.on_head = [](const ResponseHead&) -> Flow {
                                                       throw std::runtime_error("refused");
                                                   },
                                                   .on_chunk = {}}),
                 std::runtime_error);
    // The client is left in a usable state.
    auto again = client.get(url("/"));
    ASSERT_TRUE(again.has_value()) << again.error().description;
    EXPECT_EQ(again->body, "{}");
}

// A self-signed certificate and its key for `host`, made with the openssl tool in `folder`.
struct SelfSigned {
    std::filesystem::path certificate;
    std::filesystem::path key;
};
// Writes `<host>.pem` and `<host>.key` into `folder`, which must outlive the use of the returned
// paths. `host` goes into file names and a command line, so it has to be a plain DNS name.
SelfSigned make_self_signed(const std::filesystem::path& folder, const std::string& host) {
    SelfSigned made{folder / (host + ".pem"), folder / (host + ".key")};
    // -nodes leaves the key without a passphrase, so a server can load it unattended. The name is
    // given as a subjectAltName too, the field that host-name checks go by. The tool's output is
    // dropped, so its exit status is the one sign of a failure.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        host + " -addext subjectAltName=DNS:" + host + " -keyout " + made.key.string() + " -out " +
        made.certificate.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return made;
}

// A server with the test certificate, answering "{}" at "/", and another CA that did not sign it.
class TrustTest : public HttpClientTest {
  protected:
    void SetUp() override {
        server_.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{}", "application/json");
        });
        server_.start();
        // Kept as PEM text, ready to be put into `extra_ca_pem`, alone or joined to the test
        // certificate.
        other_ca_ = read_file(make_self_signed(folder_.path(), "other.invalid").certificate);
    }

    const kestrune::testing::TemporaryFolder folder_{"kestrune-other-ca"};
    std::string other_ca_;
};

TEST_F(TrustTest, TrustsTheSystemStoreAndTheExtraCertificatesOnly) {
    // The test certificate has to be good for both the address and the name. In the last row it
    // comes second in the text, so the row passes only if the client reads on past the first
    // certificate.
    const struct {
        std::string_view name;
        std::string extra_ca;
        std::string host;
        bool accepted;
    } rows[] = {
        {"the extra CA, by address", trusting_test_ca().extra_ca_pem, "127.0.0.1", true},
        {"the extra CA, by name", trusting_test_ca().extra_ca_pem, "localhost", true},
        {"no extra CA", "", "127.0.0.1", false},
        {"another extra CA", other_ca_, "127.0.0.1", false},
        {"both extra CAs", other_ca_ + trusting_test_ca().extra_ca_pem, "127.0.0.1", true},
    };
    // Twice: the second time every client finds its certificates already read.
    for (int round = 0; round < 2; ++round) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            auto options = trusting_test_ca();
            options.extra_ca_pem = row.extra_ca;
            auto response = make_client(std::move(options)).get(server_.origin(row.host) + "/");
            EXPECT_EQ(response.has_value(), row.accepted)
                << (response ? "answered" : response.error().description);
        }
    }
}

// Clients made on many threads at once share what they trust, each by its own certificates.
TEST_F(TrustTest, ClientsOnManyThreadsTrustTheirOwnCertificates) {
    std::atomic<int> accepted = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value, because the loop changes it while the threads run; the rest is
        // shared by reference until the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // Half of the 8 × 6 = 48 clients trust the server's certificate: three in each
                // thread, which gives the 24 and 24 expected below. Neighbouring threads take the
                // two kinds in opposite order, so both are in use at the same time.
                const bool trusting = (t + i) % 2 == 0;
                auto options = trusting_test_ca();
                if (!trusting) options.extra_ca_pem = other_ca_;
                auto client = HttpClient::create(std::move(options));
                // A client that could not be made is counted nowhere, and neither is one with the
                // wrong result. Either way a total falls short of 24 and the test fails.
                if (!client) continue;
                const bool answered = client->get(server_.origin("127.0.0.1") + "/").has_value();
                if (answered && trusting) ++accepted;
                if (!answered && !trusting) ++refused;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(accepted, 24);
    EXPECT_EQ(refused, 24);
}

TEST(HttpClient, ExtraCertificatesThatCannotBeReadFailTheClient) {
    // One text with no PEM block in it, and one with a proper frame around content that is not a
    // certificate. Both must fail when the client is made, not at its first request.
    for (const std::string pem : {"not a certificate",
                                  "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                  "-----END CERTIFICATE-----\n"}) {
        SCOPED_TRACE(pem);
        auto options = trusting_test_ca();
        options.extra_ca_pem = pem;
        // Calls create() directly, since make_client() would end the process on the very error
        // that is expected here.
        auto client = HttpClient::create(std::move(options));
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().description,
                  "the HTTP client could not be set up: the extra certificates could not be read");
    }
}

// A trusted certificate made for another name: the host-name check must refuse it.
TEST(HttpClient, RefusesATrustedCertificateForAnotherHost) {
    ::signal(SIGPIPE, SIG_IGN);
    const kestrune::testing::TemporaryFolder folder("kestrune-other-cert");
    const SelfSigned other = make_self_signed(folder.path(), "other.invalid");

    // The server's own certificate is given as the trusted one, so the chain is accepted and the
    // name is left as the one thing to object to: it was made for other.invalid, and the request
    // goes to 127.0.0.1.
    auto client = HttpClient::create(ClientOptions{.headers = {},
                                                   .time_limit = 10s,
                                                   .stall_limit = std::nullopt,
                                                   .extra_ca_pem = read_file(other.certificate)});
    ASSERT_TRUE(client.has_value()) << client.error().description;
    httplib::SSLServer server(other.certificate.c_str(), other.key.c_str());
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    // Binding comes before the thread starts, so the port is known here when the URL is put
    // together.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    auto response = client->get("https://127.0.0.1:" + std::to_string(port) + "/");
    // stop() makes listen_after_bind() return; a join without it would wait forever.
    server.stop();
    serving.join();

    // Checked after the join: leaving the test earlier, with the thread still joinable, would end
    // the whole process in the thread's destructor.
    EXPECT_FALSE(response.has_value()) << "status " << response->status;
}

}  // namespace
}  // namespace kestrune::net
