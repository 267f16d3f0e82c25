// `actualizar` end to end against a real HTTPS server on loopback, packages signed by the real
// minisign tool: the check, the progress messages, verification, installation and the stall
// rule of the download.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/update/actualizar.hpp"
#include "support/fake_shell.hpp"
#include "support/https_server.hpp"
#include "support/json_shapes.hpp"
#include "support/small_stack.hpp"
#include "update_support.hpp"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using kestrune::testing::FakeShell;
using kestrune::testing::HttpsServer;
using kestrune::testing::TestCertificate;
using kestrune::testing::update::MinisignKey;
using kestrune::testing::update::ScratchFolder;
namespace fs = std::filesystem;

// Any value would do as long as run() uses the same pair twice: it puts the channel number in the
// payload, and it expects every message the shell recorded to carry this window and this channel.
constexpr std::uint64_t kChannelId = 7;
constexpr std::uint64_t kWindowId = 1;

// How the server sends the package.
enum class Transfer {
    // The body goes through set_content, so the server itself announces the size. The tests that
    // use it leave content_length_ empty and add no header of their own.
    WithLength,  // Content-Length, one piece
    // Used with content_length_ to announce a size that need not match the body, or that is not a
    // number at all.
    Chunked,     // chunked in 16 KiB pieces, no Content-Length
    // The first write is a fixed 64 KiB with no check against the size, so the package published
    // with it must be at least that long.
    Stalled,     // 64 KiB, then nothing until the test ends
    // The figure of 12 holds for the 12 KiB package its test publishes. Other sizes take one piece
    // per started KiB.
    Slow,        // 1 KiB every 300 ms, 12 times
    // The published package is not sent in this mode. The bytes are generated, and endless_sent_
    // counts how many were written.
    Endless,     // 64 KiB pieces until the client stops reading, announcing content_length_
                 // (chunked without one)
};

// Fixture that plays the portal and the operating system around the real command. The HTTPS server
// answers from the members below, while environment() hands out callbacks that only record.
// Handlers run on the server's threads, so what they share with the test body is read and written
// under mutex_, apart from the atomic counter and the package bytes, which the content providers
// read without it. A test must therefore publish only while no download is running.
class UpdateCommand : public ::testing::Test {
  protected:
    // The two key pairs are made once for the whole suite and only read afterwards. SIGPIPE is
    // ignored because several tests make the client hang up during a transfer: the next write to
    // that socket must return an error to the server thread rather than end the test process.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        key_ = new MinisignKey();
        other_key_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
    }

    UpdateCommand() {
        auto& routes = server_.routes();
        // The captured digit is the index into manifests_, so a test can have up to ten endpoints
        // that answer differently. The lookup is operator[], so an index no test has set gets an
        // entry with status 0 and an empty body; call set_manifest first for each endpoint used.
        routes.Get(R"(/latest(\d)\.json)",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       std::lock_guard lock(mutex_);
                       const auto& [status, body] = manifests_[std::stoul(request.matches[1])];
                       response.status = status;
                       // An empty body sets no content and no content type, which is what a 204
                       // needs.
                       if (!body.empty()) response.set_content(body, "application/json");
                       // Both routes append to this one list. After a run that downloaded, its
                       // last entry therefore belongs to the package request, and an empty list
                       // means that nobody asked for either.
                       accepts_.push_back(request.get_header_value("Accept"));
                       user_agents_.push_back(request.get_header_value("User-Agent"));
                   });
        routes.Get("/package",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       std::lock_guard lock(mutex_);
                       // Counted before anything is sent, so a download that is refused, fails or
                       // is broken off counts too.
                       ++package_requests_;
                       accepts_.push_back(request.get_header_value("Accept"));
                       // This runs with mutex_ held, and it only installs the content providers.
                       // The server calls those after this handler has returned and the lock is
                       // gone, which is why the waiting ones can lock mutex_ themselves.
                       serve_package(response);
                   });
        server_.start();
    }
    // Wakes a handler that still waits in a Stalled or Slow transfer. Without it, destroying
    // server_, the first member to go, could have to wait for a stalled response to run out its 30
    // seconds.
    ~UpdateCommand() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that a handler cannot test the flag, miss the change and then
            // go to sleep after the notification.
            released_ = true;
        }
        changed_.notify_all();
    }

    // The caller must hold mutex_. Endless is handled before the header is set because there
    // content_length_ becomes the length given to the content provider, not a header added beside
    // the body.
    void serve_package(httplib::Response& response) {
        response.status = package_status_;
        if (transfer_ == Transfer::Endless) {
            serve_endless(response);
            return;
        }
        // Sent exactly as the test wrote it, including texts such as "+600000" or "abc", so the
        // client's reading of the header can be tested apart from the body.
        if (!content_length_.empty()) response.set_header("Content-Length", content_length_);
        switch (transfer_) {
            case Transfer::WithLength:
                response.set_content(package_, "application/octet-stream");
                return;
            case Transfer::Chunked:
                // The provider is called again until it reports done. Its position lives in the
                // mutable capture, since a chunked response has no total to measure against. A
                // 600,000 byte package goes out as 36 full pieces of 16,384 bytes and one of
                // 10,176.
                response.set_chunked_content_provider(
                    "application/octet-stream",
                    [this, at = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        if (at >= package_.size()) {
                            sink.done();
                            return true;
                        }
                        const std::size_t piece =
                            std::min<std::size_t>(16 * 1024, package_.size() - at);
                        // A failed write means that the client has gone. Returning false ends the
                        // response instead of offering the same piece again.
                        if (!sink.write(package_.data() + at, piece)) return false;
                        at += piece;
                        return true;
                    });
                return;
            case Transfer::Stalled:
                // The full size is announced, so the client keeps waiting for the rest. The second
                // call arrives with offset 65,536 and sleeps until the fixture is destroyed or 30
                // seconds pass, then breaks the response off. The wait must stay longer than the
                // stall limit under test, or the server would end the transfer before the client
                // does.
                response.set_content_provider(
                    package_.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset == 0) return sink.write(package_.data(), 64 * 1024);
                        std::unique_lock lock(mutex_);
                        changed_.wait_for(lock, 30s, [this] { return released_; });
                        return false;
                    });
                return;
            // Already answered at the top of the function. The case stays so that the switch names
            // each enumerator.
            case Transfer::Endless:
                return;
            case Transfer::Slow:
                // The pause comes before each piece, the first included, so 12 KiB take at least
                // 12 x 300 ms = 3.6 s. The wait returns true only when the fixture is being
                // destroyed, and then the response is broken off.
                response.set_content_provider(
                    package_.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        std::unique_lock lock(mutex_);
                        if (changed_.wait_for(lock, 300ms, [this] { return released_; })) {
                            return false;
                        }
                        // The write may block on a slow client, and other handlers and the test
                        // body need the mutex meanwhile.
                        lock.unlock();
                        const std::size_t piece =
                            std::min<std::size_t>(1024, package_.size() - offset);
                        return sink.write(package_.data() + offset, piece);
                    });
                return;
        }
    }

    // The caller holds mutex_, since content_length_ is read here. Both branches send the same
    // generated pieces; they differ only in whether the client learns a size beforehand.
    void serve_endless(httplib::Response& response) {
        const auto piece = [this, bytes = "MZ" + std::string(64 * 1024 - 2, 'e')](
                               std::size_t, httplib::DataSink& sink) {
            if (!sink.write(bytes.data(), bytes.size())) return false;
            // Counts what was handed to the socket, which can run ahead of what the client has
            // read. Tests must therefore allow for buffered data when they bound it. It is atomic
            // because the provider adds to it without the mutex while the test body resets and
            // reads it.
            endless_sent_ += bytes.size();
            return endless_sent_ < (std::size_t{1} << 30);  // a bound for a client that never stops
        };
        if (content_length_.empty()) {
            response.set_chunked_content_provider("application/octet-stream", piece);
        } else {
            // A length is given here, so the text must be a plain number that std::stoull accepts.
            // The one test that sets it for this mode uses 268435457, one byte more than 256 MiB.
            response.set_content_provider(
                std::stoull(content_length_), "application/octet-stream",
                [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                    return piece(offset, sink);
                });
        }
    }

    // The package and its manifest entry: signed by `key` for `signed_version`, offered as
    // `version` under the platform key windows-x86_64-nsis.
    void publish(std::string package, std::string version = "1.1.0",
                 std::string signed_version = "", const MinisignKey* key = nullptr,
                 Transfer transfer = Transfer::WithLength) {
        // The two versions are separate so that the manifest can write "v1.2.0" while the
        // signature names "1.2.0". Left empty, the signature names what the manifest offers.
        if (signed_version.empty()) signed_version = version;
        // The second argument is minisign's trusted comment, which the signature covers as well.
        // Its tab-separated version field is what the updater compares with the version in the
        // manifest.
        const std::string signature = (key ? key : key_)
                                          ->sign(package,
                                                 "timestamp:1700000000\tfile:Kestrune_x64-setup.exe"
                                                 "\tversion:" +
                                                     signed_version);
        publish_signed(std::move(package), version, signature, transfer);
    }
    // For signatures that publish() would not produce: a damaged one, a foreign one, another
    // signing mode. It replaces the package, the transfer mode and the manifest at index 0, but
    // leaves package_status_ and content_length_ as they are; tests set those directly, under
    // mutex_, before they run the command.
    void publish_signed(std::string package, const std::string& version,
                        const std::string& signature, Transfer transfer = Transfer::WithLength) {
        nlohmann::json manifest{
            {"version", version},
            {"pub_date", "2024-05-01T18:00:00-03:00"},
            {"platforms",
             {{"windows-x86_64-nsis",
               {{"url", server_.origin() + "/package"}, {"signature", signature}}}}}};
        // One lock covers all three, so a handler cannot see the new manifest with the old
        // package.
        std::lock_guard lock(mutex_);
        package_ = std::move(package);
        transfer_ = transfer;
        manifests_[0] = {200, manifest.dump()};
    }
    void set_manifest(int index, int status, std::string body) {
        std::lock_guard lock(mutex_);
        manifests_[index] = {status, std::move(body)};
    }

    // Builds a new environment at each call, which a test may alter without affecting later ones.
    // Endpoints are paths on the test server. The callbacks capture the fixture, so the result
    // must not outlive it.
    UpdateEnvironment environment(std::vector<std::string> endpoints = {"/latest0.json"}) {
        update::UpdaterSettings settings;
        for (const std::string& endpoint : endpoints)
            settings.endpoints.push_back(server_.origin() + endpoint);
        settings.public_key = key_->public_key();
        settings.install_mode = update::InstallMode::Quiet;
        settings.product_name = "Kestrune";
        // Copied at this moment: a test that wants another installed version must assign
        // current_version_ before it calls environment().
        settings.current_version = current_version_;
        // Fixed to a Windows NSIS copy whatever system runs the tests, so that the manifest key
        // written by publish_signed() matches.
        settings.target = {"windows", "x86_64", update::InstallerKind::Nsis};
        // The server's certificate is the tests' own, so the client has to be given it as an
        // additional authority for the TLS handshake to succeed.
        settings.extra_ca_pem = TestCertificate::get().pem();
        settings.manifest_time_limit = 10s;
        settings.download_stall_limit = 30s;
        settings.temporary_folder = temporary_.path();
        // The callbacks record what would happen and do not start or end anything. As exit_process
        // returns here, the command runs on past the point where the launcher would be gone. That
        // is why even a complete update comes back as the error "the installer was started but the
        // launcher did not end".
        return UpdateEnvironment{
            .settings = std::move(settings),
            .start_installer = [this](const update::InstallerCommand& command)
                -> std::expected<void, std::string> {
                // Recorded before the configured failure is returned, so a start that fails still
                // adds one entry to started_.
                started_.push_back(command);
                if (start_error_) return std::unexpected(*start_error_);
                return {};
            },
            .exit_process = [this](int status) { exits_.push_back(status); },
            .other_launcher_running = [] { return false; },
            .attempted_update = std::nullopt,
        };
    }

    // Runs the command as the task would, on a fresh shell, and keeps what it sent.
    CommandResult run(const UpdateEnvironment& with) {
        FakeShell shell;
        // The page passes its callback channel as an object with the member __channel__. The
        // command finds the number there and sends its progress to it.
        const shell::Payload payload = shell::Json{{"progreso", {{"__channel__", kChannelId}}}};
        const Arguments args("actualizar", payload, kWindowId);
        const std::string label = "launcher";
        CommandContext context{shell, label, args};
        auto result = actualizar_with(context, with);
        // Replaces what the previous run left, so messages() describes the last run alone.
        // started_, exits_ and the request counters go on adding up until a test clears them.
        messages_.clear();
        for (const auto& message : shell.channel_messages()) {
            EXPECT_EQ(message.channel, (shell::Channel{kWindowId, kChannelId}));
            // Kept as text because comparing JSON values would not notice a change in the order of
            // the members.
            messages_.push_back(message.message.dump());
        }
        return result;
    }

    // The messages the last run sent on the page's channel, as JSON text (member order
    // included).
    const std::vector<std::string>& messages() const { return messages_; }

    // The total since the test began. A test with several runs compares the difference between two
    // calls.
    int package_requests() {
        std::lock_guard lock(mutex_);
        return package_requests_;
    }

    // Static because making keys is left to SetUpTestSuite, while GoogleTest constructs a new
    // fixture for each test. The raw pointers are deleted in TearDownTestSuite.
    static MinisignKey* key_;
    static MinisignKey* other_key_;
    std::string current_version_ = "1.0.3";
    // The installer is written below this folder, so an empty folder after a failed run shows that
    // nothing was left behind.
    ScratchFolder temporary_;
    std::vector<std::string> messages_;
    std::vector<update::InstallerCommand> started_;
    // When set, start_installer fails with this text instead of succeeding.
    std::optional<std::string> start_error_;
    std::vector<int> exits_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    // Index 0 starts as a 204, so a test that publishes nothing finds no update rather than a
    // broken endpoint.
    std::map<std::size_t, std::pair<int, std::string>> manifests_{{0, {204, ""}}};
    std::string package_;
    Transfer transfer_ = Transfer::WithLength;
    int package_status_ = 200;
    // The text of the Content-Length header for the package; empty means that the fixture adds
    // none. It keeps its value between runs, so a test that varies it assigns it for each case.
    std::string content_length_;
    int package_requests_ = 0;
    std::atomic<std::size_t> endless_sent_{0};
    std::vector<std::string> accepts_;
    std::vector<std::string> user_agents_;
    HttpsServer server_;  // last: it stops before the state its handlers use goes away
};
MinisignKey* UpdateCommand::key_ = nullptr;
MinisignKey* UpdateCommand::other_key_ = nullptr;

// Expected messages are built with the command's own functions, which keeps the cases short. It
// also means that these comparisons alone would not notice a changed format; the literal texts in
// UpdateMessages pin that down.
std::string bajando(std::string_view version, std::uint64_t bajado,
                    std::optional<std::uint64_t> total) {
    return downloading_message(std::string(version), bajado, total).dump();
}
std::string instalando(std::string_view version) {
    return installing_message(std::string(version)).dump();
}

// No server here: HttpsServer must not stop before its thread has begun to listen.
TEST(UpdateMessages, KeepTheirMemberOrder) {
    // The literals fix the order fase, version, bajado, total, which an alphabetically sorted JSON
    // object would not keep. An unknown total is sent as null and not left out.
    EXPECT_EQ(bajando("1.2.0", 100000, 100000),
              R"({"fase":"bajando","version":"1.2.0","bajado":100000,"total":100000})");
    EXPECT_EQ(bajando("1.2.0", 262144, std::nullopt),
              R"({"fase":"bajando","version":"1.2.0","bajado":262144,"total":null})");
    EXPECT_EQ(instalando("1.2.0"), R"({"fase":"instalando","version":"1.2.0"})");
}

TEST_F(UpdateCommand, AnswersNullAndStaysSilentWithoutANewerVersion) {
    // The pairs cover equality, a leading v, an older release, and prereleases. A prerelease ranks
    // below its own release, so 1.0.4-beta.1 is no update for 1.0.4. The last case has no manifest
    // at all, just a 204.
    const struct {
        std::string_view current;
        int status;
        std::string_view version;  // of the manifest
    } cases[] = {
        {"1.0.3", 200, "1.0.3"},        {"1.0.3", 200, "v1.0.3"},     {"1.0.3", 200, "1.0.2"},
        {"1.0.4", 200, "1.0.4-beta.1"}, {"1.0.3", 200, "1.0.3-rc.1"}, {"1.0.3", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " vs " + std::string(c.version));
        current_version_ = c.current;
        // Not even a platform entry is needed when nothing is offered.
        set_manifest(0, c.status,
                     c.version.empty() ? ""
                                       : nlohmann::json{{"version", c.version},
                                                        {"platforms", nlohmann::json::object()}}
                                             .dump());
        const auto result = run(environment());
        ASSERT_TRUE(result.has_value()) << result.error();
        // Having nothing to install is a success whose value is JSON null, not an error.
        EXPECT_EQ(*result, Json(nullptr));
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(package_requests(), 0);
    std::lock_guard lock(mutex_);
    // A package request would show up here as application/octet-stream, so this also confirms that
    // only manifests were asked for.
    for (const auto& accept : accepts_)
        EXPECT_EQ(accept, "application/json");
    for (const auto& agent : user_agents_)
        EXPECT_EQ(agent, "kestrune-updater/1.0.0");
}

// A newer version is published on purpose: the null answer must come from the kind of installer,
// not from there being nothing to offer. The empty list of Accept headers then shows that not even
// the manifest was requested.
TEST_F(UpdateCommand, ACopyInstalledByThePackageManagerAsksThePortalNothing) {
    publish("MZ" + std::string(1000, 'x'), "1.1.0");
    for (const auto kind : {update::InstallerKind::Deb, update::InstallerKind::Rpm}) {
        UpdateEnvironment packaged = environment();
        packaged.settings.target = {"linux", "x86_64", kind};
        const auto result = run(packaged);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, Json(nullptr));
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(started_.empty());
    {
        // The lock has its own scope because the AppImage run below makes the manifest handler
        // take the same mutex. Holding it until then would leave that request waiting.
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(accepts_.empty());
    }
    // Any other Linux copy still asks (here there is no Linux entry, so its check fails).
    UpdateEnvironment appimage = environment();
    // The published manifest has only the key windows-x86_64-nsis. The error about platform keys
    // therefore shows that the manifest was fetched and read.
    appimage.settings.target = {"linux", "x86_64", update::InstallerKind::AppImage};
    const auto result = run(appimage);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("none of the platform keys")) << result.error();
}

TEST_F(UpdateCommand, ReportsEveryStepOfAnUpdate) {
    current_version_ = "1.0.3";
    // 2 + 99,998 bytes make exactly 100,000. That is below the 262,144 byte reporting step, so the
    // one progress message expected is the one at the announced end.
    const std::string package = "MZ" + std::string(100'000 - 2, 'x');
    publish(package, "1.0.4-beta.1");
    const auto result = run(environment());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the installer was started but the launcher did not end");
    EXPECT_EQ(messages(), (std::vector<std::string>{bajando("1.0.4-beta.1", 100000, 100000),
                                                    instalando("1.0.4-beta.1")}));
    ASSERT_EQ(started_.size(), 1u);
    // The last argument carries the version being tried. A launcher that the installer starts
    // again can tell from it that this version was already attempted.
    EXPECT_EQ(started_[0].parameters, "/S /UPDATE /R /ARGS --actualizacion-intentada=1.0.4-beta.1");
    const fs::path installer = started_[0].program;
    EXPECT_EQ(installer.filename(), "Kestrune-1.0.4-beta.1-installer.exe");
    // The installer sits one level down, in a folder of its own inside the temporary folder, hence
    // the two parent steps.
    EXPECT_EQ(installer.parent_path().parent_path(), temporary_.path());
    EXPECT_EQ(testing::update::read_file(installer), package);
    // Exactly one request to end the process, with status 0, after the installer was started.
    EXPECT_EQ(exits_, std::vector<int>{0});
    std::lock_guard lock(mutex_);
    EXPECT_EQ(accepts_.back(), "application/octet-stream");
}

TEST_F(UpdateCommand, StartsNoInstallerThatWouldWaitForAnotherLauncher) {
    publish("MZ" + std::string(100'000 - 2, 'x'), "1.1.0");
    // The command asks once before the download and once more before it starts the installer, as a
    // second launcher may be opened while the package arrives. In the middle case the package is
    // fetched once and then not installed.
    const struct {
        std::string_view name;
        std::vector<bool> answers;  // of each question, in turn
        int package_requests;
        std::size_t started;
    } cases[] = {
        {"open from the start", {true}, 0, 0},
        {"opened during the download", {false, true}, 1, 0},
        {"none", {false, false}, 1, 1},
    };
    int requests_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started_.clear();
        exits_.clear();
        UpdateEnvironment with = environment();
        std::size_t asked = 0;
        with.other_launcher_running = [&] {
            EXPECT_LT(asked, c.answers.size()) << "asked once too often";
            // The index moves only while answers remain, so asked ends equal to their number only
            // if the command asked at least that often. The expectation above it reports any
            // further question.
            return asked < c.answers.size() && c.answers[asked++];
        };
        const auto result = run(with);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(asked, c.answers.size());
        // The counter covers the whole test, so each case looks at its own increase.
        EXPECT_EQ(package_requests() - requests_before, c.package_requests);
        requests_before = package_requests();
        EXPECT_EQ(started_.size(), c.started);
        if (c.started == 0) {
            EXPECT_EQ(result.error(),
                      "otro Kestrune sigue abierto: la 1.1.0 se instala cuando abras Kestrune "
                      "con los demás cerrados");
            EXPECT_TRUE(exits_.empty());
            // Holds for the middle case too: a package that was downloaded but not installed must
            // not reach the disk.
            EXPECT_TRUE(fs::is_empty(temporary_.path())) << "no installer written";
        }
    }
}

TEST_F(UpdateCommand, ALauncherAFailedInstallerStartedAgainDoesNotStartItAgain) {
    current_version_ = "1.0.3";
    publish("MZ" + std::string(100'000 - 2, 'x'), "1.1.0");
    // The attempted version is compared with the running one, here 1.0.3. If it is newer, as 1.1.0
    // and 1.0.4 are, the installation did not take and the command stops, even though the 1.1.0 on
    // offer is not the 1.0.4 that failed. If it equals the running version, the installation
    // worked and the update goes on.
    const struct {
        std::string_view name;
        std::optional<std::string> attempted;
        bool installs;
    } cases[] = {
        {"the install did not take", "1.1.0", false},
        {"an older one did not take", "1.0.4", false},
        {"started by the player", std::nullopt, true},
        {"the install of this version took", "1.0.3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started_.clear();
        {
            std::lock_guard lock(mutex_);
            // Each case starts with an empty list, so that a refused one can show that it made no
            // request.
            accepts_.clear();
        }
        UpdateEnvironment with = environment();
        with.attempted_update = c.attempted;
        const auto result = run(with);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(started_.size(), c.installs ? 1u : 0u) << result.error();
        if (!c.installs) {
            EXPECT_EQ(result.error(), "la " + *c.attempted +
                                          " no se pudo instalar: se vuelve a probar la próxima "
                                          "vez que abras Kestrune");
            std::lock_guard lock(mutex_);
            EXPECT_TRUE(accepts_.empty()) << "the portal was asked";
        }
    }
}

TEST_F(UpdateCommand, ReportsProgressEveryQuarterMebibyteAndAtTheAnnouncedEnd) {
    // Reports come each time another 262,144 bytes are complete, and once more at the end when the
    // total is known. For 600,000 bytes that gives 262,144 and 524,288, as 786,432 is never
    // reached, and then 600,000 only if it was announced. The leading v of the manifest does not
    // appear in the messages.
    const struct {
        std::string_view name;
        std::size_t size;
        Transfer transfer;
        std::string content_length;  // sent beside a chunked body
        std::string_view version;    // as the manifest writes it
        std::vector<std::string> expected;
    } cases[] = {
        {"announced",
         100'000,
         Transfer::WithLength,
         "",
         "1.2.0",
         {bajando("1.2.0", 100000, 100000), instalando("1.2.0")}},
        {"v prefix",
         100'000,
         Transfer::WithLength,
         "",
         "v1.2.0",
         {bajando("1.2.0", 100000, 100000), instalando("1.2.0")}},
        {"not announced",
         600'000,
         Transfer::Chunked,
         "",
         "1.2.0",
         {bajando("1.2.0", 262144, std::nullopt), bajando("1.2.0", 524288, std::nullopt),
          instalando("1.2.0")}},
        {"announced with a plus",
         600'000,
         Transfer::Chunked,
         "+600000",
         "1.2.0",
         {bajando("1.2.0", 262144, 600000), bajando("1.2.0", 524288, 600000),
          bajando("1.2.0", 600000, 600000), instalando("1.2.0")}},
        // libcurl refuses such a response; it is asked for again with the length ignored.
        {"announced as abc",
         600'000,
         Transfer::Chunked,
         "abc",
         "1.2.0",
         {bajando("1.2.0", 262144, std::nullopt), bajando("1.2.0", 524288, std::nullopt),
          instalando("1.2.0")}},
        {"announced as -5",
         600'000,
         Transfer::Chunked,
         "-5",
         "1.2.0",
         {bajando("1.2.0", 262144, std::nullopt), bajando("1.2.0", 524288, std::nullopt),
          instalando("1.2.0")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started_.clear();
        {
            std::lock_guard lock(mutex_);
            content_length_ = c.content_length;
        }
        // The signature names the version without the v in each case, so the "v prefix" case also
        // shows that the two spellings count as the same version.
        publish("MZ" + std::string(c.size - 2, 'p'), std::string(c.version), "1.2.0", nullptr,
                c.transfer);
        const auto result = run(environment());
        EXPECT_EQ(messages(), c.expected);
        // The run returns an error even when it works, because exit_process returns, so success is
        // judged by the installer having been started.
        EXPECT_EQ(started_.size(), 1u) << (result ? "" : result.error());
    }
}

TEST_F(UpdateCommand, FailsOnTheCheckWithItsText) {
    const auto entry = [this](std::string_view signature) {
        return nlohmann::json{{"url", server_.origin() + "/package"}, {"signature", signature}};
    };
    // Each case lists its endpoints in the order they are tried. A failing endpoint passes the
    // turn to the next one, and a 204 is a definite answer that ends the search before the broken
    // second manifest. When none gives a release, the error of an invalid manifest takes
    // precedence over the general one that a later 404 would give.
    const struct {
        std::string_view name;
        std::vector<std::pair<int, std::string>> endpoints;
        std::string_view error;  // the start of it; empty: the update is offered
    } cases[] = {
        {"not found", {{404, "{}"}}, "Could not fetch a valid release JSON from the remote"},
        {"not JSON", {{200, "<html>"}}, "the updater response is not valid JSON: "},
        {"bad pub_date",
         {{200,
           R"({"version":"1.1.0","pub_date":"ayer","url":"https://x.test/a","signature":"s"})"}},
         "invalid value for `pub_date`: the 'year' component could not be parsed"},
        {"flat form without url",
         {{200, R"({"version":"1.1.0","signature":"s"})"}},
         "the `url` field was not set on the updater response"},
        {"flat form without signature",
         {{200, R"({"version":"1.1.0","url":"https://x.test/a"})"}},
         "the `signature` field was not set on the updater response"},
        {"neither platform key",
         {{200, nlohmann::json{{"version", "1.1.0"},
                               {"platforms",
                                {{"windows-x86_64-msi", entry("s")}, {"linux-x86_64", entry("s")}}}}
                    .dump()}},
         "none of the platform keys `windows-x86_64-nsis`, `windows-x86_64` was found in the "
         "`platforms` object of the updater response"},
        {"a failing endpoint, then a good one",
         {{500, ""},
          {200,
           nlohmann::json{
               {"version", "1.1.0"}, {"url", server_.origin() + "/package"}, {"signature", "s"}}
               .dump()}},
         ""},
        {"an invalid manifest is remembered past a 404",
         {{200, R"({"version":"x"})"}, {404, ""}},
         "invalid value for `version`: "},
        {"204 ends the search", {{204, ""}, {200, "<html>"}}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> endpoints;
        for (std::size_t i = 0; i < c.endpoints.size(); ++i) {
            // Entries left by a longer earlier case do no harm, since only the endpoints named
            // here go into the settings.
            set_manifest(i, c.endpoints[i].first, c.endpoints[i].second);
            endpoints.push_back("/latest" + std::to_string(i) + ".json");
        }
        const auto updater = update::Updater::create(environment(endpoints).settings);
        ASSERT_TRUE(updater.has_value());
        // The result has three outcomes: an error, a success without a release, and a success with
        // one. The three branches below match them.
        const auto checked = updater->check();
        if (c.error.empty()) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            ASSERT_TRUE(checked->has_value());
            EXPECT_EQ((*checked)->version, "1.1.0");
        } else if (c.error == "none") {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_FALSE(checked->has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            // Only the beginning is compared, because some texts go on with the details of what
            // could not be parsed.
            EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
        }
    }
    EXPECT_EQ(package_requests(), 0);
    // Default settings have no endpoint, which create() refuses before any request is made.
    EXPECT_EQ(update::Updater::create({}).error(), "Updater does not have any endpoints set.");
}

// The same manifest error as in the check above, here through the whole command: it must reach the
// caller as the command's error, with no progress message sent before it.
TEST_F(UpdateCommand, NeitherPlatformKeyFailsTheCommandWithoutDownloading) {
    set_manifest(0, 200,
                 nlohmann::json{{"version", "1.1.0"},
                                {"platforms",
                                 {{"windows-x86_64-msi",
                                   {{"url", server_.origin() + "/package"}, {"signature", "s"}}}}}}
                     .dump());
    const auto result = run(environment());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("none of the platform keys")) << result.error();
    EXPECT_EQ(package_requests(), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(started_.empty());
}

TEST_F(UpdateCommand, AStagedReleaseWaitsForThisCopysTurnAsIfNothingWerePublished) {
    // A fixed identifier gives this copy the same place in the rollout at each run of the test.
    const std::string id = "0123456789abcdef0123456789abcdef";
    // 12:00 UTC is the same instant as the 09:00 at -03:00 that the manifest below states. Change
    // one and the other must follow, or own_time no longer matches what the command computes.
    const auto start = std::chrono::sys_days{std::chrono::year(2027) / 1 / 4} + 12h;
    const update::Rollout rollout{start, 48h, false};
    const auto own_time =
        update::rollout_time(rollout, update::rollout_place(id, *update::parse_version("1.1.0")));
    // The place must lie more than a second after the start. Otherwise the moment one second
    // before its turn would fall at or before the start of the rollout, and would not show a copy
    // waiting within it.
    ASSERT_GT(own_time, start + 1s);
    publish("MZ" + std::string(1000, 'x'), "1.1.0");
    // Copies the manifest under the lock and releases it at once, since the runs below need the
    // handler to get the mutex.
    const std::string published = [&] {
        std::lock_guard lock(mutex_);
        return manifests_[0].second;
    }();
    // Starts from the original manifest each time, so paused or minimum_version from one step does
    // not carry over to the next.
    const auto staged = [&](nlohmann::json members) {
        auto manifest = nlohmann::json::parse(published);
        manifest.update(members);
        return manifest.dump();
    };
    UpdateEnvironment copy = environment();
    copy.settings.machine_identifier = [&] { return std::optional(id); };
    // Replaces the clock with a fixed instant. The test moves through two days of rollout without
    // waiting, and a slow machine cannot change the outcome.
    const auto at = [&](std::chrono::sys_time<std::chrono::milliseconds> now) {
        copy.settings.clock = [now] { return std::chrono::system_clock::time_point(now); };
    };

    // A second before its turn, and after it while paused: what an up-to-date copy sees.
    const nlohmann::json rollout_member{{"start", "2027-01-04T09:00:00-03:00"}, {"hours", 48}};
    set_manifest(0, 200, staged({{"rollout", rollout_member}}));
    at(own_time - 1s);
    auto result = run(copy);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json(nullptr));
    auto paused = rollout_member;
    paused["paused"] = true;
    set_manifest(0, 200, staged({{"rollout", paused}}));
    // An hour past its turn, so only the pause can be holding the update back.
    at(own_time + 1h);
    result = run(copy);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json(nullptr));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(package_requests(), 0);

    // A malformed member fails the check with its text.
    set_manifest(0, 200, staged({{"rollout", {{"start", "2027-01-04"}, {"hours", 48}}}}));
    result = run(copy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "invalid value for `rollout`: `start`: a character literal (T) was not found");

    // Paused, but this copy is older than the minimum: it updates at once. Then, at its turn,
    // without a minimum.
    set_manifest(0, 200, staged({{"rollout", paused}, {"minimum_version", "1.0.4"}}));
    // A day before the rollout begins, and paused as well: the only thing that lets the update
    // through is that the installed 1.0.3 is below the minimum of 1.0.4.
    at(start - 24h);
    result = run(copy);
    EXPECT_EQ(started_.size(), 1u);
    set_manifest(0, 200, staged({{"rollout", rollout_member}}));
    // Exactly at its turn, without a second to spare, so the limit itself counts as having
    // arrived.
    at(own_time);
    result = run(copy);
    EXPECT_EQ(started_.size(), 2u);
    // One request for each of the two updates. The waiting, paused and malformed steps added none.
    EXPECT_EQ(package_requests(), 2);
}

TEST_F(UpdateCommand, RunsNothingThatFailsVerificationOrInstallation) {
    const std::string package = "MZ" + std::string(5000, 'z');
    std::string flipped = package;
    // Turns one z (0x7A) into Z (0x5A). The size stays the same, so only the signature can tell
    // the two packages apart.
    flipped[4000] ^= 0x20;
    const std::string good = key_->sign(package, "timestamp:1\tversion:1.1.0");
    std::string signature_file;
    {
        std::string bytes(good.size(), '\0');
        std::size_t length = 0;
        // Decodes the signature back to the text of the signature file so that a line can be
        // removed. The decoded text is shorter than its base64 form, so a buffer of the encoded
        // size is enough, and length tells how much of it to keep.
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), good.data(),
                          good.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        signature_file = bytes.substr(0, length);
    }
    // Drops the last line. The search starts one character before the end, to pass over the
    // closing newline, and finds the one before it: of "a\nb\nc\nd\n" there remains "a\nb\nc\n".
    // The result is encoded again in the case below, so the base64 is correct and only the number
    // of lines is wrong.
    const std::string three_lines =
        signature_file.substr(0, signature_file.rfind('\n', signature_file.size() - 2) + 1);
    // The literal is split because a hex escape takes in as many hex digits as follow, and the E
    // of ELF is one of them. This package is signed correctly for the right version, so it passes
    // verification and fails only on its format.
    const std::string elf =
        "\x7F"
        "ELF" +
        std::string(300, '\0');
    const struct {
        std::string_view name;
        std::string served;
        std::string signature;
        std::string_view error;
    } cases[] = {
        {"a flipped byte", flipped, good, "the signature does not match the package"},
        {"another key", package, other_key_->sign(package, "timestamp:1\tversion:1.1.0"),
         "the package was signed with another key"},
        {"signed for another version", package, key_->sign(package, "timestamp:1\tversion:1.0.9"),
         "The update was signed for version 1.0.9 but the update endpoint announced version 1.1.0"},
        {"not base64", package, "not base64!", "failed to decode the signature: "},
        {"three lines", package, testing::update::base64(three_lines),
         "failed to decode the signature: a signature file has four lines"},
        {"unknown package bytes", elf, key_->sign(elf, "timestamp:1\tversion:1.1.0"),
         "the update package is not an installer of a known format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish_signed(c.served, "1.1.0", c.signature);
        const auto result = run(environment());
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        // The page was told of the installation before the package proved bad.
        EXPECT_EQ(messages(),
                  (std::vector<std::string>{bajando("1.1.0", c.served.size(), c.served.size()),
                                            instalando("1.1.0")}));
    }
    // Checked after the loop because these lists add up over all the cases: one installer started
    // in any of them would show here.
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(fs::is_empty(temporary_.path()));

    // An installer that cannot be started leaves nothing behind either.
    publish(package);
    start_error_ = "ShellExecuteW failed with code 2: the file was not found";
    const auto result = run(environment());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *start_error_);
    // The attempt was made, unlike in the cases above. The folder is empty again because the
    // installer that had been written is removed when it cannot be started.
    EXPECT_EQ(started_.size(), 1u);
    // The launcher must stay open if no installer has taken over.
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

// The status decides before the body counts: no progress message is sent even though the server
// delivers a package with the error. A status without a standard name still gets a complete text.
TEST_F(UpdateCommand, DownloadFailuresCarryTheirText) {
    const std::string package = "MZ" + std::string(1000, 'd');
    const struct {
        std::string_view name;
        int status;
        std::string content_length;
        std::string_view error;
    } cases[] = {
        {"not found", 404, "", "Download request failed with status: 404 Not Found"},
        {"unnamed status", 599, "",
         "Download request failed with status: 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            package_status_ = c.status;
            content_length_ = c.content_length;
        }
        publish(package, "1.1.0", "", nullptr, Transfer::Chunked);
        const auto result = run(environment());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(messages().empty());
    }
    EXPECT_TRUE(started_.empty());
}

TEST_F(UpdateCommand, AStalledDownloadFailsWhileASlowOneGoesOn) {
    auto with = environment();
    // Far above the 300 ms between two pieces of the slow transfer and far below the 30 s for
    // which the stalled one hangs, so each download can end in only one way.
    with.settings.download_stall_limit = 2s;
    // Neither download may be bound by the manifest's limit.
    with.settings.manifest_time_limit = 1s;

    publish("MZ" + std::string(256 * 1024, 's'), "1.1.0", "", nullptr, Transfer::Stalled);
    const auto stalled_start = Clock::now();
    const auto stalled = run(with);
    const auto stalled_time = Clock::now() - stalled_start;
    ASSERT_FALSE(stalled.has_value());
    EXPECT_TRUE(stalled.error().starts_with("Operation too slow")) << stalled.error();
    // Less than the 30 seconds after which the server itself would give up, so the failure must
    // come from the client's own rule.
    EXPECT_LT(stalled_time, 20s);
    EXPECT_TRUE(started_.empty());

    publish("MZ" + std::string(12 * 1024 - 2, 's'), "1.1.0", "", nullptr, Transfer::Slow);
    const auto slow_start = Clock::now();
    const auto slow = run(with);
    // The transfer takes at least 3.6 s, longer than the 2 s stall limit and the 1 s manifest
    // limit. That it still completes shows that the stall limit measures lack of progress and not
    // the total time.
    EXPECT_GT(Clock::now() - slow_start, 3s);
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), "the installer was started but the launcher did not end");
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(UpdateCommand, APackageBeyondTheLimitIsRefusedAndNotReadOn) {
    // The limit is checked against the announced size first and against the bytes received
    // otherwise. The error names the limit in MiB when it is a whole number of them and in bytes
    // when not, as with 300,000. most_sent is well above the limit because data already in the
    // socket buffers counts as sent, yet far below the 1 GiB at which the server would stop by
    // itself.
    const struct {
        std::string_view name;
        std::string content_length;  // empty: chunked, size unknown
        std::uint64_t limit;
        std::string error;
        std::size_t most_sent;  // by the server, to the client that stopped
    } cases[] = {
        {"announced beyond 256 MiB", std::to_string((std::uint64_t{256} << 20) + 1),
         update::kMaxPackageBytes, "the update package is larger than 256 MiB", 8u << 20},
        {"unannounced, passing 1 MiB", "", 1u << 20, "the update package is larger than 1 MiB",
         16u << 20},
        {"a limit that is no whole MiB", "", 300'000,
         "the update package is larger than 300000 bytes", 16u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            content_length_ = c.content_length;
        }
        endless_sent_ = 0;
        // The two bytes are there only to be signed for the manifest. The Endless transfer does
        // not send them, and the download fails before the signature matters.
        publish("MZ", "1.1.0", "", nullptr, Transfer::Endless);
        auto with = environment();
        with.settings.max_package_bytes = c.limit;
        const auto result = run(with);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // An announced size beyond the limit stops before the first byte; otherwise no report
        // goes past the limit.
        for (const auto& message : messages()) {
            // Fails on any message at all in the announced case, as the loop body runs only if
            // there is one.
            EXPECT_TRUE(c.content_length.empty()) << message;
            EXPECT_LE(nlohmann::json::parse(message)["bajado"].get<std::uint64_t>(), c.limit);
        }
        EXPECT_LT(endless_sent_.load(), c.most_sent);
        EXPECT_TRUE(fs::is_empty(temporary_.path()));
    }
    EXPECT_TRUE(started_.empty());
    // The limit for the download and the limit for what is extracted from it are meant to stay
    // equal.
    EXPECT_EQ(update::kMaxPackageBytes, update::kMaxExtractedBytes);
}

TEST_F(UpdateCommand, APrehashedSignatureIsCheckedAgainstTheHashTakenOnTheWay) {
    const std::string package = "MZ" + std::string(700'000, 'h');
    const std::string comment = "timestamp:1\tversion:1.1.0";
    // A prehashed signature covers the hash of the package, which the download computes as the
    // bytes arrive; a legacy one covers the bytes themselves. The hash must come out the same
    // whether or not the size is known and also when the buffer is moved in between.
    const struct {
        std::string_view name;
        testing::update::Mode mode;
        Transfer transfer;
        std::string content_length;  // beside a chunked body
    } cases[] = {
        {"prehashed, size announced", testing::update::Mode::Prehashed, Transfer::WithLength, ""},
        {"prehashed, size unknown", testing::update::Mode::Prehashed, Transfer::Chunked, ""},
        // The body outgrows the buffer made for the announced size, which then moves.
        {"prehashed, more than announced", testing::update::Mode::Prehashed, Transfer::Chunked,
         "1000"},
        {"legacy", testing::update::Mode::Legacy, Transfer::WithLength, ""},
    };
    for (const auto& c : cases) {
        const bool prehashed = c.mode == testing::update::Mode::Prehashed;
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            content_length_ = c.content_length;
        }
        publish_signed(package, "1.1.0", key_->sign(package, comment, c.mode), c.transfer);
        const auto updater = update::Updater::create(environment().settings);
        const auto found = updater->check();
        ASSERT_TRUE(found.has_value() && found->has_value());
        const auto downloaded = updater->download(**found, {}, {});
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
        EXPECT_EQ(downloaded->bytes, package);
        if (prehashed) {
            update::PackageDigest whole{};
            // Computes the hash of the whole package in one call, without a key, to compare with
            // the one built up piece by piece.
            crypto_generichash(whole.data(), whole.size(),
                               reinterpret_cast<const unsigned char*>(package.data()),
                               package.size(), nullptr, 0);
            ASSERT_TRUE(downloaded->digest.has_value());
            EXPECT_EQ(*downloaded->digest, whole);
        } else {
            EXPECT_FALSE(downloaded->digest.has_value()) << "the bytes themselves are signed";
        }
        EXPECT_TRUE(updater->verify(**found, *downloaded).has_value());
        // The hash is what a prehashed signature is checked against.
        auto wrong_hash = *downloaded;
        // The bytes stay intact and only one bit of the hash changes. If verify() hashed the bytes
        // again it would accept this, so the refusal shows that it relies on the digest handed
        // over by download().
        if (prehashed) wrong_hash.digest->front() ^= 1;
        // A legacy download has no digest, so here the package itself is damaged.
        if (!prehashed) wrong_hash.bytes.back() ^= 1;
        EXPECT_EQ(updater->verify(**found, wrong_hash).error(),
                  "the signature does not match the package");
    }
}

TEST_F(UpdateCommand, APackagesBufferNeverPassesTheLimitAnnouncedOrNot) {
    // Just under a limit that is no power of two: a buffer grown by doubling from the first
    // piece would pass it by up to that much again, and copy itself on the way.
    constexpr std::uint64_t kLimit = 1'000'003;
    constexpr std::size_t kOneChunk = 16 * 1024;  // libcurl hands on at most this at once
    // 2 + 1,000,000 bytes, one less than the limit, so the package is accepted in each case.
    const std::string package = "MZ" + std::string(kLimit - 3, 'c');
    const struct {
        std::string_view name;
        Transfer transfer;
        std::string content_length;
        // With an announced size the buffer may hold no more than the package. Otherwise it may
        // pass the limit by one piece, to 1,016,387 bytes. Doubling from a first piece of 16,384
        // would reach 1,048,576 and fail.
        std::uint64_t most;
    } cases[] = {
        {"announced", Transfer::WithLength, "", package.size()},
        {"chunked, size unknown", Transfer::Chunked, "", kLimit + kOneChunk},
        {"chunked, more than announced", Transfer::Chunked, "1001", kLimit + kOneChunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            content_length_ = c.content_length;
        }
        // The trusted comment has no version field here, and verify() is still expected to accept
        // the package.
        publish_signed(package, "1.1.0",
                       key_->sign(package, "timestamp:1", testing::update::Mode::Prehashed),
                       c.transfer);
        auto settings = environment().settings;
        settings.max_package_bytes = kLimit;
        const auto updater = update::Updater::create(settings);
        const auto found = updater->check();
        ASSERT_TRUE(found.has_value() && found->has_value());
        const auto downloaded = updater->download(**found, {}, {});
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
        EXPECT_EQ(downloaded->bytes, package);
        EXPECT_LE(downloaded->bytes.capacity(), c.most);
        EXPECT_TRUE(updater->verify(**found, *downloaded).has_value());
    }
}

TEST_F(UpdateCommand, DeepOrWideManifestsFailTheCheckWithoutACrash) {
    // Well over the 1,024 members allowed in one object, while each member is as small as
    // possible, so it is the count that is refused.
    const std::string wide = testing::object_of(2000, "{}");
    const struct {
        std::string_view name;
        std::string manifest;
        std::string error;
    } cases[] = {
        // Not newer, and still refused: the document is judged before it is read.
        {"70,000 levels deep",
         R"({"version":"1.0.3","url":"https://x.test/a","signature":"x","x":)" +
             testing::nested_arrays(70'000) + "}",
         "the updater response nests deeper than 32 levels"},
        {"2,000 platforms", R"({"version":"1.1.0","platforms":)" + wide + "}",
         "the updater response has an object of more than 1024 members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_manifest(0, 200, c.manifest);
        std::optional<CommandResult> result;
        // The whole run happens on a small stack, where code that recursed once per level would
        // overflow at 70,000 levels. The result comes back through the optional because the
        // lambda's own return value is not used.
        ASSERT_TRUE(testing::run_on_small_stack([&] { result = run(environment()); }));
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), c.error);
    }
}

TEST_F(UpdateCommand, RedirectsStayOnHttps) {
    testing::HttpServer plain;
    // Serves a manifest that would be accepted. If the client followed the redirect to plain http,
    // the check would succeed and the test would fail.
    plain.routes().Get("/latest.json",
                       [this](const httplib::Request&, httplib::Response& response) {
                           std::lock_guard lock(mutex_);
                           response.set_content(manifests_[0].second, "application/json");
                       });
    plain.routes().Get("/package", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("MZ", "application/octet-stream");
    });
    plain.start();
    // These handlers refer to the local plain server, so their routes may be requested only while
    // this test body is running.
    server_.routes().Get("/to-http/latest.json",
                         [&](const httplib::Request&, httplib::Response& response) {
                             response.set_redirect(plain.origin() + "/latest.json", 302);
                         });
    server_.routes().Get("/to-https/latest.json",
                         [this](const httplib::Request&, httplib::Response& response) {
                             response.set_redirect(server_.origin() + "/latest0.json", 301);
                         });
    server_.routes().Get("/package-to-http",
                         [&](const httplib::Request&, httplib::Response& response) {
                             response.set_redirect(plain.origin() + "/package", 307);
                         });
    // A right-to-left override and a byte that is no UTF-8, which the error must not echo raw.
    server_.routes().Get("/to-hostile/latest.json",
                         [&](const httplib::Request&, httplib::Response& response) {
                             response.set_redirect(plain.origin() + "/\u202E\xFF", 302);
                         });
    const std::string package = "MZ" + std::string(1000, 'r');
    publish(package);

    const auto to_hostile =
        update::Updater::create(environment({"/to-hostile/latest.json"}).settings);
    EXPECT_EQ(to_hostile->check().error(),
              "the server redirected the request to " + plain.origin() +
                  "/\\u202e\uFFFD, which is not https: this request follows redirects to https "
                  "only");

    const auto to_http = update::Updater::create(environment({"/to-http/latest.json"}).settings);
    const auto refused = to_http->check();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the server redirected the request to " + plain.origin() +
                                   "/latest.json, which is not https: this request follows "
                                   "redirects to https only");

    // A redirect that stays on https is followed, for the manifest and the package alike.
    const auto to_https = update::Updater::create(environment({"/to-https/latest.json"}).settings);
    auto found = to_https->check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
    // The manifest was reached through a redirect, but its package address points straight at the
    // server, so this download completes as usual.
    EXPECT_EQ(to_https->download(**found, {}, {})->bytes, package);

    // Takes the release that was just found and changes only its address, so the redirect is the
    // one thing that can make this download fail.
    auto release = **found;
    release.download_url = server_.origin() + "/package-to-http";
    const auto download = to_https->download(release, {}, {});
    ASSERT_FALSE(download.has_value());
    EXPECT_EQ(download.error(), "the server redirected the request to " + plain.origin() +
                                    "/package, which is not https: this request follows "
                                    "redirects to https only");
}

TEST_F(UpdateCommand, ArchiveErrorsReachThePageShortAndWithTheirReason) {
    // A signed archive whose one entry has a 60,000-character name.
    const std::string long_name = std::string(60'000, 'a') + ".exe";
    // publish() signs the archive correctly, so the run passes verification and fails only when
    // the archive's entries are read.
    const std::string archive = testing::update::make_zip({{long_name, "MZ"}});
    publish(archive);
    const auto result = run(environment());
    ASSERT_FALSE(result.has_value());
    const std::string& error = result.error();
    EXPECT_TRUE(
        error.starts_with("the update archive has an entry whose name has a step longer "
                          "than 255 characters: aaaa"))
        << error.substr(0, 200);
    EXPECT_TRUE(error.ends_with("\u2026"));
    // Counts characters and not bytes: in UTF-8, bytes of the form 10xxxxxx continue a character
    // and are skipped. The closing ellipsis takes three bytes but counts once, so 299 characters
    // of the message remain before it.
    std::size_t code_points = 0;
    for (char c : error)
        code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(code_points, 300u);
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

}  // namespace
}  // namespace kestrune::app
