// The WebView2 backend as a whole, on the stand-in engine under Wine: the launcher's real
// options (permission table, commands, app origin), the real window rules, and the stand-in
// acting as pages would. What the backend decides is read back from the stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/game/game_page_script.hpp"
#include "app/game/game_window.hpp"
#include "app/launcher_app.hpp"
#include "app/preload/preload.hpp"
#include "app/windows.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "platform/windows/system_text.hpp"
#include "shell/webview2/hresult.hpp"
#include "shell/webview2/message_pump.hpp"
#include "shell/webview2/webview2_shell.hpp"
#include "support/settings_root.hpp"
#include "support/webview2_standin.hpp"

namespace kestrune::shell {
namespace {

using platform::windows::to_utf8;
using platform::windows::to_wide;
using testing::standin;

// Runs the loop until `done` holds or five seconds have passed; false on the time limit.
bool wait_until(const std::function<bool()>& done) {
    // GetTickCount64 is a 64-bit millisecond count, so adding 5000 cannot wrap in practice the way
    // the older 32-bit counter does after about 49 days.
    const ULONGLONG deadline = GetTickCount64() + 5000;
    // A timer without a window posts WM_TIMER to this thread's queue about every 20 ms. Messages
    // therefore keep arriving when nothing else happens, and the condition and the time limit are
    // looked at again. With no window the given id is ignored, so the returned one has to be kept
    // for KillTimer.
    const UINT_PTR tick = SetTimer(nullptr, 0, 20, nullptr);
    (void)webview2::pump_messages_until([&] { return done() || GetTickCount64() > deadline; });
    KillTimer(nullptr, tick);
    // The pump also ends at the time limit, so the condition is asked once more to tell the two
    // endings apart. It is called many times in one wait and must have no effects of its own.
    return done();
}

// Keeps a missing string apart from an empty one: null becomes "(none)", while L"" becomes "".
// Tests rely on the difference, for example when a web view that was never sent anywhere is
// expected to report "".
std::string text(const wchar_t* engine_text) {
    return engine_text != nullptr ? to_utf8(engine_text) : std::string("(none)");
}

// Finds the value of the first line that starts with the name, a colon and a space; the match is
// case-sensitive. For the name "Content-Type" (12 characters) and the line "Content-Type:
// text/html", it cuts 14 characters and returns "text/html". A name that is not there gives
// "(none)", which no test expects as a real value.
std::string header(const std::string& block, const std::string& name) {
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find("\r\n", start);
        // The last line may lack its line break. Then the end is the block's size, and the next
        // start lies two past it, which ends the loop.
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(start, end - start);
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
        start = end + 2;
    }
    return "(none)";
}

// What became of one request. Status 0 means that it was not taken by the backend or not answered
// in time. The two counters let a test see an answer given twice, or a deferral left open or
// completed without need.
struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    int responses = 0;
    int deferrals_completed = 0;
};

class WebView2ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app::add_launcher_commands(commands_, {opener()});
        // Both counts are taken before the shell is made, so what this test creates can be told
        // from what earlier tests in the same process left in the counters.
        views_before_ = count_views();
        environments_before_ = standin<int (*)()>("StandinEnvironmentsCreated") != nullptr
                                   ? standin<int (*)()>("StandinEnvironmentsCreated")()
                                   : 0;
        make_shell();
    }

    // A new shell in place of the fixture's (whose loop may have ended). Downloads are opened
    // outside through the same recorder as the commands.
    void make_shell() {
        // The replacement is complete before the old shell is let go by the assignment below, so
        // for a moment both exist. A failed assertion here leaves this helper alone, not the test
        // that called it; callers that go on afterwards ask HasFatalFailure.
        auto made = WebView2Shell::create(
            assembly::make_launcher_shell_options(commands_, opener()), testing::standin_folder());
        ASSERT_TRUE(made.has_value()) << made.error();
        shell_ = std::move(*made);
    }

    // The launcher window and one game window ("juego-1"), as a player who pressed Play has.
    void open_launcher_and_game(WebView2Shell& shell) {
        // Has to run inside the loop, and leaves both windows open: the caller closes them or
        // makes the loop end in another way. The launcher comes first, so it has the lower view
        // number of the two.
        EXPECT_TRUE(shell.create_window(app::launcher_window_attributes()).has_value());
        EXPECT_TRUE(shell
                        .create_window(app::game::game_window_attributes(
                            shell, "juego-1", app::settings::Ajustes{}, opener()))
                        .has_value());
    }

    // Records every address it is asked to open, and whether it was asked inside one of the
    // engine's event handlers (where starting a browser must not happen).
    app::AddressOpener opener() {
        // The function keeps a pointer to the fixture, so it must not be called once the fixture
        // is gone. It reports success for each address, so a command that uses it sees the opening
        // as done.
        return [this](const std::string& address) {
            opened_.push_back(address);
            const auto inside = standin<BOOL (*)()>("StandinInsideHandler");
            // Once set, the flag stays set for the rest of the test, so one check at the end
            // covers all the addresses opened before it.
            if (inside != nullptr && inside()) opened_inside_handler_ = true;
            return std::expected<void, std::string>{};
        };
    }

    static int count_views() {
        const auto views = standin<int (*)()>("StandinWebViews");
        return views != nullptr ? views() : 0;
    }

    // Runs `body` inside the loop with the launcher window (view 1) and a game window "juego-1"
    // (view 2) open; closes them afterwards, which must end the loop with status 0.
    void with_windows(const std::function<void(WebView2Shell&)>& body) {
        // The function given to run opens the windows, runs the body and closes what is left. An
        // ASSERT that fails in the body returns from the body alone, so the closing below still
        // happens and the loop can end.
        const int status = shell_->run([&](WebView2Shell& shell) {
            auto launcher = shell.create_window(app::launcher_window_attributes());
            EXPECT_TRUE(launcher.has_value()) << launcher.error();
            auto game = shell.create_window(app::game::game_window_attributes(
                shell, "juego-1", app::settings::Ajustes{}, opener()));
            EXPECT_TRUE(game.has_value()) << game.error();
            if (launcher && game) body(shell);
            // Goes by the shell's own list instead of two fixed labels, because a body may have
            // opened a preload window or closed the game. A window left open would keep the loop
            // running.
            for (const std::string& label : shell.window_labels())
                (void)shell.destroy(label);
            return 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(standin<BOOL (*)()>("StandinControllerClosed")())
            << "the web views close with their windows";
    }

    int launcher_view() const { return views_before_ + 1; }
    int game_view() const { return views_before_ + 2; }

    // A request from the page in `view`; waits for its answer.
    Reply request(int view, const wchar_t* method, const std::wstring& uri,
                  const std::wstring& headers, const std::string& body) {
        // A negative id means that no handler of the backend took the request. The empty reply is
        // returned at once then, without waiting for an answer that cannot come.
        const int id =
            standin<int (*)(int, const wchar_t*, const wchar_t*, const wchar_t*, const char*)>(
                "StandinRequest")(view, method, uri.c_str(), headers.c_str(), body.c_str());
        Reply reply;
        if (id < 0) return reply;
        const auto status = standin<int (*)(int)>("StandinResponseStatus");
        // A status other than 0 marks the request as answered. Waiting pumps the loop, which the
        // backend needs in order to run a bridge call after its handler has returned. After a
        // time-out the reply is still filled in, with status 0.
        EXPECT_TRUE(wait_until([&] { return status(id) != 0; })) << "unanswered";
        reply.status = status(id);
        reply.headers = text(standin<const wchar_t* (*)(int)>("StandinResponseHeaders")(id));
        reply.body = standin<const char* (*)(int)>("StandinResponseBody")(id);
        reply.responses = standin<int (*)(int)>("StandinResponsesPut")(id);
        reply.deferrals_completed = standin<int (*)(int)>("StandinDeferralsCompleted")(id);
        return reply;
    }

    Reply call(int view, const std::string& command, const std::string& origin,
               const std::string& body, const wchar_t* method = L"POST") {
        std::wstring headers = L"Content-Type: text/plain;charset=UTF-8";
        // An empty origin leaves the header out, which is a different case from the literal text
        // "null" that a browser sends for an opaque origin. Header lines are separated by a single
        // line feed here, unlike the CRLF in the response block that header() reads.
        if (!origin.empty()) headers += L"\nOrigin: " + to_wide(origin);
        return request(view, method, L"http://ipc.localhost/" + to_wide(command), headers, body);
    }

    testing::ScopedSettingsRoot settings_root_;
    app::CommandTable commands_;
    std::vector<std::string> opened_;
    bool opened_inside_handler_ = false;
    // Declared after the command table, the recorded addresses and the settings folder, and so
    // destroyed before them. The options and window rules it was given refer to these, so moving
    // this member up would let the shell outlive what it uses.
    std::unique_ptr<WebView2Shell> shell_;
    int views_before_ = 0;
    int environments_before_ = 0;
};

// Origins are written without a closing slash, as browsers send them in the Origin header; page
// addresses are built by adding "/" to them.
const std::string kLauncherOrigin = "http://kestrune.localhost";
const std::string kGameOrigin(config::kGameSiteOrigin);

TEST_F(WebView2ShellTest, EveryWindowGetsTheBridgeThenItsScriptInTheTopFrameBeforeItsFirstPage) {
    // SetUp has already made the shell, so exactly one more environment than before is expected
    // here, ahead of any window. Opening windows must not be what creates it.
    EXPECT_EQ(standin<int (*)()>("StandinEnvironmentsCreated")(), environments_before_ + 1)
        << "one environment for the whole program";
    EXPECT_EQ(text(standin<const wchar_t* (*)()>("StandinBrowserArguments")()),
              config::kBrowserArguments);
    EXPECT_FALSE(standin<BOOL (*)()>("StandinFoldersGiven")()) << "the engine's own data folder";

    with_windows([&](WebView2Shell&) {
        const auto navigated = standin<const wchar_t* (*)(int)>("StandinNavigatedTo");
        const auto script = standin<const wchar_t* (*)(int, int)>("StandinDocumentScript");
        const auto before = standin<int (*)(int)>("StandinScriptsBeforeNavigate");
        EXPECT_EQ(text(navigated(launcher_view())), "http://kestrune.localhost/index.html");
        EXPECT_EQ(text(navigated(game_view())), kGameOrigin + "/");
        // The launcher has just the bridge, so one script; the game window has the bridge and its
        // page script, so two. Scripts added after the navigation started could miss the first
        // document, which is why the count is taken at that moment.
        EXPECT_EQ(before(launcher_view()), 1);
        EXPECT_EQ(before(game_view()), 2);

        // Each script is wrapped whole in this condition, so it does nothing in a sub-frame,
        // although the engine runs document scripts in frames too. The checks look at both ends:
        // the opening line here and the closing brace at the end.
        const std::string guard = "if (window === window.top) {\n";
        for (int view : {launcher_view(), game_view()}) {
            const std::string bridge = text(script(view, 0));
            EXPECT_TRUE(bridge.starts_with(guard)) << bridge.substr(0, 80);
            EXPECT_TRUE(bridge.ends_with("\n}\n"));
            EXPECT_NE(bridge.find("\"http://ipc.localhost/\""), std::string::npos);
            EXPECT_NE(bridge.find("__KESTRUNE__"), std::string::npos);
            EXPECT_FALSE(standin<BOOL (*)(int)>("StandinDevToolsEnabled")(view));
            // Sub-frames are left to the engine: no handler, every frame navigation goes ahead.
            EXPECT_EQ(standin<int (*)(int)>("StandinFrameNavigationHandlers")(view), 0);
            EXPECT_TRUE(standin<BOOL (*)(int, const wchar_t*)>("StandinNavigateFrame")(
                view, L"https://anuncios.example/marco"));
        }
        EXPECT_EQ(
            text(script(game_view(), 1)),
            guard + app::game::game_page_script(config::kVersion, app::game::game_site_hostname()) +
                "\n}\n");
        // The raw pointer is compared, not its text: null means that there is no second script at
        // all, where an empty one would still be a script.
        EXPECT_EQ(script(launcher_view(), 1), nullptr)
            << "the launcher page has no script of its own";
    });
}

TEST_F(WebView2ShellTest, TheAppHostIsAnsweredFromTheEmbeddedPage) {
    with_windows([&](WebView2Shell& shell) {
        const Reply page = request(launcher_view(), L"GET", L"http://kestrune.localhost/", L"", "");
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(header(page.headers, "Content-Type"), "text/html");
        EXPECT_EQ(header(page.headers, "Access-Control-Allow-Origin"), kLauncherOrigin);
        const std::string policy = header(page.headers, "Content-Security-Policy");
        EXPECT_NE(policy.find("connect-src ipc: http://ipc.localhost"), std::string::npos)
            << policy;
        EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 40);

        // The query and the fragment play no part in finding the embedded file:
        // "launcher.js?v=2#x" gives the same script as the bare name. The policy header checked
        // below belongs to the page and is not sent with the script.
        const Reply script = request(launcher_view(), L"GET",
                                     L"http://kestrune.localhost/launcher.js?v=2#x", L"", "");
        EXPECT_EQ(script.status, 200);
        EXPECT_EQ(header(script.headers, "Content-Type"), "text/javascript");
        EXPECT_EQ(header(script.headers, "Content-Security-Policy"), "(none)");
        const Reply logo =
            request(launcher_view(), L"GET", L"http://kestrune.localhost/img/logo.webp", L"", "");
        EXPECT_EQ(header(logo.headers, "Content-Type"), "image/webp");
        // A WebP file is a RIFF container, so its first four bytes are these letters. This shows
        // that binary content arrives as itself and not as an error page under an image type.
        EXPECT_EQ(logo.body.substr(0, 4), "RIFF");

        // Only the two virtual hosts are the backend's; everything else goes to the network.
        const auto untouched = [&](const wchar_t* uri) {
            return standin<int (*)(int, const wchar_t*, const wchar_t*, const wchar_t*,
                                   const char*)>("StandinRequest")(launcher_view(), L"GET", uri,
                                                                   L"", "") < 0;
        };
        // The two addresses with ".example" added begin with the names of the virtual hosts. They
        // show that the whole host has to match, not its beginning.
        EXPECT_TRUE(untouched(L"https://juego.kestrune.ar/"));
        EXPECT_TRUE(untouched(L"http://kestrune.localhost.example/"));
        EXPECT_TRUE(untouched(L"http://ipc.localhost.example/version"));

        // One of ours the backend cannot answer (its window is gone) is failed, never left to
        // go on to the network.
        EXPECT_TRUE(shell.destroy("juego-1").has_value());
        // The label has to be gone before the requests are made, since the case under test is a
        // request from a web view whose window the shell no longer knows.
        EXPECT_TRUE(wait_until([&] { return !shell.has_window("juego-1"); }));
        for (const wchar_t* uri : {L"http://kestrune.localhost/", L"http://ipc.localhost/version"})
            EXPECT_EQ(request(game_view(), L"GET", uri, L"", "").status, 500) << to_utf8(uri);
    });
}

TEST_F(WebView2ShellTest, BridgeCallsAreJudgedOnTheOriginTheEngineSentAndAnsweredOnce) {
    const std::string refused_version =
        R"({"ok":false,"error":"Command version not allowed by ACL"})";
    const std::string refused_fullscreen =
        R"({"ok":false,"error":"Command pantalla_completa not allowed by ACL"})";
    // One call and the exact JSON it must get. The flag picks the web view, while the origin is
    // what the request carries, so the two can be made to disagree, as with a foreign frame inside
    // the game page.
    struct Case {
        const char* what;
        bool from_game;
        const wchar_t* method;
        std::string command;
        std::string origin;
        std::string body;
        std::string answer;
    };
    // Refusals come back as ordinary answers with "ok" false, so the rows differ in the body and
    // not in the status. The order matters at the end: the last row is the one that turns
    // fullscreen on, which is checked after the loop. Its "%5F" is the underscore, decoded before
    // the command is looked up.
    const std::vector<Case> cases = {
        {"the launcher page", false, L"POST", "version", kLauncherOrigin, "{}",
         R"({"ok":true,"value":")" + std::string(config::kVersion) + R"("})"},
        {"no origin", false, L"POST", "version", "", "{}", refused_version},
        {"an opaque origin", false, L"POST", "version", "null", "{}", refused_version},
        {"a GET", false, L"GET", "version", kLauncherOrigin, "", refused_version},
        {"the game site, a launcher-only command", true, L"POST", "version", kGameOrigin, "{}",
         refused_version},
        {"a cross-origin frame in the game page", true, L"POST", "pantalla_completa",
         "https://anuncios.example", "{}", refused_fullscreen},
        {"arguments that are not JSON", false, L"POST", "version", kLauncherOrigin, "{",
         R"({"ok":false,"error":"the call's arguments are not valid JSON"})"},
        // A body the engine gives no content stream for (an empty Blob, say) is answered too.
        {"no content stream", false, L"POST", "version", kLauncherOrigin, "",
         R"({"ok":false,"error":"the call's arguments are not valid JSON"})"},
        {"an empty content stream", false, L"POST", "version", kLauncherOrigin, "<empty stream>",
         R"({"ok":false,"error":"the call's arguments are not valid JSON"})"},
        // One whose stream fails part way is never decoded cut.
        {"a stream that fails part way", true, L"POST", "abrir_afuera", kGameOrigin,
         "<failing stream>", R"({"ok":false,"error":"the call's arguments could not be read"})"},
        {"the game site, percent-encoded", true, L"POST", "pantalla%5Fcompleta", kGameOrigin, "{}",
         R"({"ok":true,"value":null})"},
    };
    with_windows([&](WebView2Shell& shell) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Reply reply = call(c.from_game ? game_view() : launcher_view(), c.command,
                                     c.origin, c.body, c.method);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, c.answer);
            EXPECT_EQ(header(reply.headers, "Content-Type"), "application/json");
            // The origin is echoed for refused calls too, "null" included, since without this
            // header a browser would hide the answer from the page. With no origin in the request
            // there is nothing to echo.
            EXPECT_EQ(header(reply.headers, "Access-Control-Allow-Origin"),
                      c.origin.empty() ? "(none)" : c.origin);
            EXPECT_EQ(reply.responses, 1);
            EXPECT_EQ(reply.deferrals_completed, 1);
        }
        EXPECT_EQ(shell.is_fullscreen("juego-1"), true) << "the allowed call was carried out";
        EXPECT_TRUE(opened_.empty());
        // A request the engine gives no deferral for is failed at once and runs nothing.
        standin<void (*)(HRESULT)>("StandinFailNextDeferral")(E_FAIL);
        // The command, page and origin are ones that are allowed, as the last call of this test
        // shows, so the missing deferral is the sole reason for the failure.
        const Reply undeferred = call(game_view(), "abrir_afuera", kGameOrigin,
                                      R"({"url":"https://otro.example/sin-aplazar"})");
        EXPECT_EQ(undeferred.status, 500);
        EXPECT_EQ(undeferred.responses, 1);
        // A task posted now comes after one the request might have queued. Once it has run, a call
        // that was wrongly left waiting would have shown up in the list of opened addresses. Other
        // tests use the same step before they check that nothing happened.
        bool settled = false;
        shell.post([&settled] { settled = true; });
        EXPECT_TRUE(wait_until([&] { return settled; }));
        EXPECT_TRUE(opened_.empty());
        // The counterpart of the refused calls above: the same command with a deferral goes
        // through. Without it, an empty list could also mean that the command does not work at
        // all.
        const Reply outside = call(game_view(), "abrir_afuera", kGameOrigin,
                                   R"({"url":"https://otro.example/noticias"})");
        EXPECT_EQ(outside.body, R"({"ok":true,"value":null})");
        EXPECT_EQ(opened_, std::vector<std::string>{"https://otro.example/noticias"});
        EXPECT_FALSE(opened_inside_handler_) << "calls run once the engine's handler returned";
    });
}

// A worker's request is raised in every web view with a matching filter: none may run it.
TEST_F(WebView2ShellTest, AWorkersRequestIsFailedInEveryWindowAndRunsNothing) {
    with_windows([&](WebView2Shell& shell) {
        ASSERT_TRUE(shell.create_window(app::preload_window_attributes(false)));
        // The preload window is the newest, so the total count is its view number. Later windows
        // would shift that, so it is read at once.
        const int preload = count_views();
        // The launcher page listens to the preload's reports.
        ASSERT_EQ(call(launcher_view(), "listen", kLauncherOrigin, R"({"event":"precarga"})").body,
                  R"({"ok":true,"value":1})");
        const auto executed = standin<int (*)(int)>("StandinExecutedScripts");
        // Taken after the listener is registered and before the first worker request. From here
        // on, a higher count means that a preload report reached the launcher page.
        const int scripts_before = executed(launcher_view());
        // The source set here holds for the next request alone, so the loop below sets it again
        // before the second request of each row. Left out there, that request would count as
        // coming from an ordinary document.
        const auto from = standin<void (*)(unsigned)>("StandinNextRequestFrom");
        const std::string avance = R"({"avance":{"fase":"bajando","bajado":1,"total":2}})";
        const struct {
            int view;
            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source;
            std::string command;
            std::string body;
        } cases[] = {
            {game_view(), COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER,
             "pantalla_completa", "{}"},
            {launcher_view(), COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER,
             "pantalla_completa", "{}"},
            {game_view(), COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER,
             "abrir_afuera", R"({"url":"https://otro.example/"})"},
            {preload, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER,
             "precarga_avance", avance},
            {preload, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER,
             "precarga_avance", avance},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command + " " + std::to_string(c.view) + " " +
                         std::to_string(static_cast<int>(c.source)));
            from(static_cast<unsigned>(c.source));
            // The first row's command, web view and origin are the ones that succeed when the
            // page's own document asks, so the source kind alone accounts for the refusal. The
            // status is 500 and not the usual 200 with an error body.
            const Reply reply = call(c.view, c.command, kGameOrigin, c.body);
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.responses, 1);
            EXPECT_EQ(reply.deferrals_completed, 0) << "answered at once";
            from(static_cast<unsigned>(c.source));
            EXPECT_EQ(request(c.view, L"GET", L"http://kestrune.localhost/", L"", "").status, 500);
        }
        bool settled = false;
        shell.post([&settled] { settled = true; });
        ASSERT_TRUE(wait_until([&] { return settled; }));
        EXPECT_EQ(shell.is_fullscreen("juego-1"), false);
        EXPECT_EQ(shell.is_fullscreen("launcher"), false);
        EXPECT_TRUE(opened_.empty());
        EXPECT_EQ(executed(launcher_view()), scripts_before) << "no report was relayed";
        // The preload page's own document is still heard.
        EXPECT_EQ(call(preload, "precarga_avance", kGameOrigin, avance).body,
                  R"({"ok":true,"value":null})");
        // The report that was dropped when a worker sent it is relayed now, which shows that the
        // unchanged count above came from the refusal and not from a listener that was missing.
        EXPECT_TRUE(wait_until([&] { return executed(launcher_view()) > scripts_before; }));
    });
}

TEST_F(WebView2ShellTest, TheGameWindowsMainFrameStaysOnTheGameSite) {
    const std::string host = app::game::game_site_hostname();
    // Redirected tells whether the navigation is a server redirect, allowed whether the window may
    // go there, and opened whether the address is handed to the outside browser instead. An
    // address can be neither allowed nor opened.
    struct Case {
        std::string address;
        BOOL redirected;
        bool allowed;
        bool opened;
    };
    // Plain http on the game's own host is refused, so a matching host name is not enough. Other
    // web pages are stopped and sent outside, redirects included. The mailto: and data: addresses
    // are stopped and dropped, as they are not web addresses.
    const std::vector<Case> cases = {
        {kGameOrigin + "/mundo/2?x=1#arriba", FALSE, true, false},
        {"about:blank", FALSE, true, false},
        {"https://otro.example/pagina", FALSE, false, true},
        {"http://" + host + "/", TRUE, false, true},
        {"https://otro.example/redirigido", TRUE, false, true},
        {"mailto:alguien@example.com", FALSE, false, false},
        {"data:text/html,hola", TRUE, false, false},
    };
    with_windows([&](WebView2Shell&) {
        const auto navigate = standin<BOOL (*)(int, const wchar_t*, BOOL)>("StandinNavigate");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.address);
            opened_.clear();
            EXPECT_EQ(navigate(game_view(), to_wide(c.address).c_str(), c.redirected) != FALSE,
                      c.allowed);
            // Sent outside once the engine's handler has returned.
            EXPECT_TRUE(opened_.empty());
            // The address is opened by a task queued from the handler, so a later task is awaited
            // before comparing. This matters most for rows that expect nothing, where there is no
            // event to wait for.
            bool posted = false;
            shell_->post([&posted] { posted = true; });
            EXPECT_TRUE(wait_until([&] { return posted; }));
            EXPECT_EQ(opened_,
                      c.opened ? std::vector<std::string>{c.address} : std::vector<std::string>{});
        }
        EXPECT_FALSE(opened_inside_handler_);
        // The launcher window has no rule of its own.
        EXPECT_TRUE(navigate(launcher_view(), L"https://otro.example/", FALSE));

        opened_.clear();
        const auto new_window = standin<BOOL (*)(int, const wchar_t*)>("StandinNewWindow");
        EXPECT_TRUE(new_window(game_view(), L"https://otro.example/emergente"))
            << "handled: no window of the engine's own";
        EXPECT_TRUE(new_window(launcher_view(), L"https://otro.example/emergente"));
        EXPECT_TRUE(opened_.empty());
    });
}

TEST_F(WebView2ShellTest, DownloadsAreCancelledAndOnlyWebAddressesGoOutside) {
    with_windows([&](WebView2Shell& shell) {
        ASSERT_TRUE(shell.create_window(app::preload_window_attributes(false)));
        const int preload = count_views();
        const auto download = standin<int (*)(int, const wchar_t*)>("StandinDownload");
        const struct {
            int view;
            const wchar_t* address;
            bool opened;
        } cases[] = {
            {game_view(), L"https://juego.kestrune.ar/adjunto", true},
            {launcher_view(), L"https://kestrune.ar/archivo.txt", true},
            {preload, L"https://juego.kestrune.ar/precarga/paquete.bin", true},
            {game_view(), L"blob:https://juego.kestrune.ar/6f0e-41", false},
            {game_view(), L"data:text/plain,escrito", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(to_utf8(c.address));
            opened_.clear();
            // Cancelled (bit 0), with no download UI (bit 1), and no file named (bit 2).
            EXPECT_EQ(download(c.view, c.address), 0b011);
            // The address goes outside after the engine's handler has returned.
            EXPECT_TRUE(opened_.empty());
            if (c.opened) {
                // Rows that expect an opening wait for it, which also keeps one row's address from
                // turning up in the next. The blob: and data: rows come last and have nothing to
                // wait for; the check after the loop has ended covers them.
                EXPECT_TRUE(wait_until([&] { return !opened_.empty(); }));
                EXPECT_EQ(opened_, std::vector<std::string>{to_utf8(c.address)});
            }
        }
    });
    EXPECT_TRUE(opened_.empty()) << "blob: and data: addresses go nowhere";
}

TEST_F(WebView2ShellTest, TheGameWindowsTitleFollowsThePage) {
    with_windows([&](WebView2Shell&) {
        const auto change = standin<void (*)(int, const wchar_t*)>("StandinChangeTitle");
        const HWND window = standin<HWND (*)(int)>("StandinParent")(game_view());
        const auto title = [&] {
            wchar_t buffer[512] = {};
            GetWindowTextW(window, buffer, 512);
            return to_utf8(buffer);
        };
        // The title is cut after 120 characters, not bytes: each of these letters takes two bytes
        // in UTF-8, so the expected text is 240 bytes long. A cut counted in bytes would keep 60
        // letters.
        change(game_view(), std::wstring(200, L'\u00f1').c_str());
        std::string first_120;
        for (int i = 0; i < 120; ++i)
            first_120 += "\u00f1";
        EXPECT_EQ(title(), first_120);
        // A title of nothing but spaces falls back to the name "Kestrune". The next case shows
        // that blank is merely tested for: a title with some text keeps its leading spaces.
        change(game_view(), L"   ");
        EXPECT_EQ(title(), "Kestrune");
        change(game_view(), L"  Mundo 2");
        EXPECT_EQ(title(), "  Mundo 2");
    });
}

TEST_F(WebView2ShellTest, EventsAndChannelMessagesArriveInOrderOneScriptAtATime) {
    with_windows([&](WebView2Shell& shell) {
        // Listening twice for one event gives two listeners with the ids 1 and 2. An event is
        // later delivered by a single script that names both, "[1,2]", and not by one script for
        // each listener.
        const Reply first =
            call(launcher_view(), "listen", kLauncherOrigin, R"({"event":"precarga"})");
        const Reply second =
            call(launcher_view(), "listen", kLauncherOrigin, R"({"event":"precarga"})");
        ASSERT_EQ(first.body, R"({"ok":true,"value":1})");
        ASSERT_EQ(second.body, R"({"ok":true,"value":2})");
        EXPECT_EQ(call(game_view(), "listen", kGameOrigin, R"({"event":"precarga"})").body,
                  R"({"ok":false,"error":"Command listen not allowed by ACL"})");

        const auto executed = standin<int (*)(int)>("StandinExecutedScripts");
        const auto script = standin<const wchar_t* (*)(int, int)>("StandinExecutedScript");
        // Answers to calls do not go through scripts, but other scripts may have run before this
        // point, so the six expected ones are counted and read from here.
        const int before = executed(launcher_view());
        // From a worker, as task commands send them.
        std::thread worker([&shell] {
            for (int n = 1; n <= 3; ++n) {
                shell.emit("launcher", "precarga", Json{{"n", n}});
                shell.send(Channel{1, 7}, Json{{"m", n}});
            }
        });
        // The loop is not pumped while this thread waits. The worker can finish only because emit
        // and send queue their work and return; if either waited for the loop thread, the test
        // would hang here.
        worker.join();
        // Event and message alternate, 1 to 3, so six scripts are expected in the order they were
        // sent. The 7 is the second number of the channel and the one that appears in the script;
        // events and channel messages share one queue for the window.
        std::vector<std::string> expected;
        for (int n = 1; n <= 3; ++n) {
            expected.push_back("window.__KESTRUNE_IPC__.event(\"precarga\",[1,2],{\"n\":" +
                               std::to_string(n) + "})");
            expected.push_back("window.__KESTRUNE_IPC__.message(7,{\"m\":" + std::to_string(n) +
                               "})");
        }
        ASSERT_TRUE(wait_until([&] {
            return executed(launcher_view()) == before + static_cast<int>(expected.size());
        }));
        std::vector<std::string> ran;
        for (int i = before; i < executed(launcher_view()); ++i)
            ran.push_back(text(script(launcher_view(), i)));
        EXPECT_EQ(ran, expected);
        EXPECT_EQ(standin<int (*)(int)>("StandinMostScriptsInFlight")(launcher_view()), 1)
            << "each script starts once the one before has completed";

        // A new document has no listeners of its own.
        standin<void (*)(int)>("StandinLoadContent")(launcher_view());
        const int after = executed(launcher_view());
        // The two ids from before belonged to the earlier document. With no listener registered
        // since the load, the event produces no script at all, not one with an empty list.
        shell.emit("launcher", "precarga", Json{{"n", 4}});
        bool emitted = false;
        shell.post([&emitted] { emitted = true; });
        const auto pending = standin<int (*)()>("StandinPendingCompletions");
        // Both halves are needed: the posted task shows that the event has been handled, and no
        // pending completions that no script is still on its way. An unchanged count then means
        // that none was started.
        ASSERT_TRUE(wait_until([&] { return emitted && pending() == 0; }));
        EXPECT_EQ(executed(launcher_view()), after);
    });
}

TEST_F(WebView2ShellTest, AWebViewTheEngineRefusesIsTheWindowsFailure) {
    const int status = shell_->run([&](WebView2Shell& shell) {
        // Set just before the creation, because it applies to the next controller that is asked
        // for, whichever window that belongs to.
        standin<void (*)(HRESULT)>("StandinFailNextController")(E_ACCESSDENIED);
        auto attributes = app::launcher_window_attributes();
        const auto created = shell.create_window(attributes);
        EXPECT_FALSE(created.has_value());
        if (!created) {
            EXPECT_EQ(created.error(),
                      webview2::hresult_text("creating the web view", E_ACCESSDENIED));
        }
        // Nothing here closes the window; the failed creation has to remove it. If it stayed, the
        // loop would not end, since this was the sole window and no one destroys it.
        EXPECT_TRUE(wait_until([&] { return !shell.has_window("launcher"); }))
            << "no window is left behind";
        return 0;
    });
    EXPECT_EQ(status, 0) << "the loop ended with its last window";
}

TEST_F(WebView2ShellTest, AWindowClosedWhileItsWebViewIsMadeFailsItsCreation) {
    // Closed before its controller arrives (1), and while its page scripts are added (2): the
    // creation ends with "window not found", nothing is opened in the gone web view, and the
    // loop goes on.
    for (int moment : {1, 2}) {
        SCOPED_TRACE(moment);
        const int status = shell_->run([&](WebView2Shell& shell) {
            // The launcher keeps the loop alive while the second window disappears. Without it,
            // the closed window would be the last one, and the loop would end inside the creation
            // under test.
            auto launcher = shell.create_window(app::launcher_window_attributes());
            EXPECT_TRUE(launcher.has_value());
            const int views = count_views();
            standin<void (*)(int)>("StandinCloseWindowWhileMaking")(moment);
            const auto created = shell.create_window(app::game::game_window_attributes(
                shell, "juego-2", app::settings::Ajustes{}, opener()));
            EXPECT_FALSE(created.has_value());
            EXPECT_EQ(created ? std::string("created") : created.error(), kWindowNotFound);
            EXPECT_FALSE(shell.has_window("juego-2"));
            // Depending on the moment, the web view may not exist yet. If one was made it has the
            // next number, and its address must be the empty string: it was never navigated.
            if (count_views() > views) {
                EXPECT_EQ(text(standin<const wchar_t* (*)(int)>("StandinNavigatedTo")(views + 1)),
                          "");
            }
            (void)shell.destroy("launcher");
            return 0;
        });
        EXPECT_EQ(status, 0);
        // A fresh shell for the second round: the first one's loop has ended.
        make_shell();
        // A failed assertion in make_shell does not stop this function, and the next round would
        // then run on a shell whose loop has ended.
        if (HasFatalFailure()) return;
    }
}

// The program ends a window whose web view is still being made (the player stops waiting for the
// preload, or repairs it, whose new preload window takes the label inside that same wait): the
// creation did what it was asked, and the new window is left alone.
TEST_F(WebView2ShellTest, AWindowTheProgramEndsWhileItsWebViewIsMadeWasMade) {
    const int status = shell_->run([&](WebView2Shell& shell) {
        EXPECT_TRUE(shell.create_window(app::launcher_window_attributes()).has_value());
        // Empty until the second creation has returned, then holds its result. This tells "not yet
        // tried" from "tried and failed" in the wait below.
        std::optional<std::expected<void, std::string>> repaired;
        // Queued before the creation starts, this runs while create_window below is waiting for
        // its web view, because that wait pumps the loop. The destroy and the new window with the
        // same label therefore both fall inside the first creation.
        shell.post([&] {
            EXPECT_TRUE(shell.on_window_destroyed(app::kPreloadLabel, [&] {
                shell.post(
                    [&] { repaired = shell.create_window(app::preload_window_attributes(true)); });
            }));
            EXPECT_TRUE(shell.destroy(app::kPreloadLabel).has_value());
        });
        // The call returns success although its own window is gone: destroy was called by the
        // program, unlike the closing from outside in the test before, which makes the creation
        // fail. The outcome depends on who ended the window.
        const auto created = shell.create_window(app::preload_window_attributes(false));
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
        EXPECT_TRUE(wait_until([&] { return repaired.has_value(); }));
        bool settled = false;
        shell.post([&settled] { settled = true; });
        EXPECT_TRUE(wait_until([&] { return settled; }));
        EXPECT_TRUE(repaired.has_value() && repaired->has_value())
            << (repaired && !*repaired ? repaired->error() : "");
        EXPECT_TRUE(shell.has_window(app::kPreloadLabel)) << "the repair's window is left";
        // The newest web view must be the repair's, as its "#reparar" address shows. If the first
        // creation had carried on under the shared label, it could have navigated or closed the
        // window that replaced its own.
        EXPECT_EQ(text(standin<const wchar_t* (*)(int)>("StandinNavigatedTo")(count_views())),
                  app::preload_page_address() + "#reparar");
        for (const std::string& label : shell.window_labels())
            (void)shell.destroy(label);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebView2ShellTest, ARendererCrashReloadsThePageOnceInTenSeconds) {
    with_windows([&](WebView2Shell& shell) {
        const auto failed = standin<void (*)(int, int)>("StandinProcessFailed");
        const auto reloads = standin<int (*)(int)>("StandinReloads");
        // A hung page may come back by itself; a frame's, the GPU's or a helper's process is
        // the engine's to restart: none of them costs the page or a window.
        for (const COREWEBVIEW2_PROCESS_FAILED_KIND kind :
             {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
              COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
              COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
              COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED}) {
            failed(game_view(), kind);
        }
        EXPECT_EQ(reloads(game_view()), 0);
        EXPECT_EQ(shell.window_labels().size(), 2u);
        // The two crashes follow each other directly, well within ten seconds. The first reloads
        // the page and the second does not, which stops a page that crashes on load from reloading
        // without end.
        failed(game_view(), COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        EXPECT_EQ(reloads(game_view()), 1);
        failed(game_view(), COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        EXPECT_EQ(reloads(game_view()), 1) << "a page that keeps crashing is left";
        // The launcher's renderer dies with a script of the host's in it, one more waiting: the
        // reloaded page's scripts still run.
        const auto executed = standin<int (*)(int)>("StandinExecutedScripts");
        const auto lose = standin<void (*)(int, BOOL)>("StandinLoseScriptCompletions");
        // Waits until the work posted so far has run and no script completion is outstanding.
        // Completions lost on purpose are not awaited, or the first use below would run into the
        // time limit.
        const auto settle = [&] {
            bool settled = false;
            shell.post([&settled] { settled = true; });
            const auto pending = standin<int (*)()>("StandinPendingCompletions");
            EXPECT_TRUE(wait_until([&] { return settled && pending() == 0; }));
        };
        // From here the script count is followed step by step. Message 1 starts and its completion
        // is lost, so message 2 waits behind it: one more script. After the reload, messages 3 and
        // 4 run, which makes three.
        const int before = executed(launcher_view());
        lose(launcher_view(), TRUE);
        shell.send(Channel{1, 7}, Json{{"m", 1}});
        shell.send(Channel{1, 7}, Json{{"m", 2}});
        settle();
        EXPECT_EQ(executed(launcher_view()), before + 1);
        lose(launcher_view(), FALSE);
        failed(launcher_view(), COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        EXPECT_EQ(reloads(launcher_view()), 1) << "each window keeps its own count";
        shell.send(Channel{1, 7}, Json{{"m", 3}});
        shell.send(Channel{1, 7}, Json{{"m", 4}});
        settle();
        // Three and not four: message 2, still waiting when the renderer died, was meant for the
        // old page and is dropped. If the lost completion still blocked the queue, the count would
        // have stayed at one.
        ASSERT_EQ(executed(launcher_view()), before + 3);
        EXPECT_EQ(text(standin<const wchar_t* (*)(int, int)>("StandinExecutedScript")(
                      launcher_view(), before + 2)),
                  "window.__KESTRUNE_IPC__.message(7,{\"m\":4})");
        EXPECT_EQ(shell.window_labels().size(), 2u);
    });
}

TEST_F(WebView2ShellTest, ABrowserProcessExitEndsEveryWindowAndTheLoop) {
    const int status = shell_->run([&](WebView2Shell& shell) {
        open_launcher_and_game(shell);
        // This failure takes the engine behind both windows with it, so it is raised for one view
        // and has to end them all. The function closes no window itself; that the loop returns
        // depends on the shell doing so.
        standin<void (*)(int, int)>("StandinProcessFailed")(
            game_view(), COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        return 0;
    });
    EXPECT_EQ(status, 0) << "the loop ended with the last window";
    EXPECT_TRUE(shell_->window_labels().empty());
    EXPECT_EQ(standin<int (*)()>("StandinClosesInsideHandlers")(), 0)
        << "the windows are closed once the engine's handler has returned";
}

TEST_F(WebView2ShellTest, TheWebViewFollowsItsWindowsFocusPlaceAndMinimising) {
    with_windows([&](WebView2Shell& shell) {
        const auto focus_moves = standin<int (*)(int)>("StandinFocusMoves");
        const auto visible = standin<BOOL (*)(int)>("StandinVisible");
        const HWND game = standin<HWND (*)(int)>("StandinParent")(game_view());
        // A window made to take the keyboard hands it to its page once the web view exists (the
        // window manager's own activation may hand it over once more).
        EXPECT_GE(focus_moves(launcher_view()), 1);
        EXPECT_GE(focus_moves(game_view()), 1);
        // Back to the window (Alt+Tab), or focused by the shell: the keyboard goes to the page.
        const int before = focus_moves(game_view());
        SendMessageW(game, WM_SETFOCUS, 0, 0);
        EXPECT_EQ(focus_moves(game_view()), before + 1);
        // Takes the keyboard away from the thread's windows first. Windows sends no WM_SETFOCUS to
        // a window that already has the focus, so without this the call below might change nothing
        // and the count would not move.
        SetFocus(nullptr);
        EXPECT_TRUE(shell.focus("juego-1").has_value());
        EXPECT_EQ(focus_moves(game_view()), before + 2);

        // The hidden preload window never takes the keyboard.
        ASSERT_TRUE(shell.create_window(app::preload_window_attributes(false)));
        const int preload = count_views();
        SendMessageW(standin<HWND (*)(int)>("StandinParent")(preload), WM_SETFOCUS, 0, 0);
        EXPECT_EQ(focus_moves(preload), 0);

        const int notices = standin<int (*)(int)>("StandinPositionNotices")(game_view());
        // Moves the window without resizing it, since the flag makes the two zeros count for
        // nothing. The page area stays the same, so the notice has to come from the move alone;
        // the engine needs it to place its pop-ups.
        SetWindowPos(game, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        EXPECT_GT(standin<int (*)(int)>("StandinPositionNotices")(game_view()), notices);

        // A minimised window's page stops rendering until the window is back; the launcher's
        // (drawn without the graphics processor, to stay light) keeps running in low memory.
        const auto memory = standin<int (*)(int)>("StandinMemoryTarget");
        // Minimising hides both pages, but the memory target goes to low for the launcher alone.
        // The game window's stays normal throughout, so the two windows need separate rules here.
        EXPECT_TRUE(shell.minimize("launcher").has_value());
        EXPECT_FALSE(visible(launcher_view()));
        EXPECT_EQ(memory(launcher_view()), COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
        EXPECT_TRUE(shell.unminimize("launcher").has_value());
        EXPECT_TRUE(visible(launcher_view()));
        EXPECT_EQ(memory(launcher_view()), COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
        EXPECT_TRUE(shell.minimize("juego-1").has_value());
        EXPECT_FALSE(visible(game_view()));
        EXPECT_EQ(memory(game_view()), COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL)
            << "a game window is back as it was";
        EXPECT_TRUE(shell.unminimize("juego-1").has_value());
        EXPECT_TRUE(visible(preload)) << "the hidden preload page keeps running";
    });
}

// The user's text size, as Windows keeps it; put back to none afterwards.
class ScopedTextSize {
  public:
    // Writes the current user's own registry value, so it must be in place before the windows that
    // should see it are made. RegSetKeyValueW creates the key if it does not exist yet.
    explicit ScopedTextSize(DWORD percent) {
        EXPECT_EQ(
            RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &percent, sizeof percent),
            ERROR_SUCCESS);
    }
    ~ScopedTextSize() { (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue); }
    // A copy's destructor would remove the registry value while the first object is still in use,
    // so the object cannot be copied.
    ScopedTextSize(const ScopedTextSize&) = delete;
    ScopedTextSize& operator=(const ScopedTextSize&) = delete;

  private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Accessibility";
    static constexpr const wchar_t* kValue = L"TextScaleFactor";
};

// The launcher window cannot grow, and its page has no scroll bar: at every text size all of it
// shows, at the user's size where the screen holds the larger window. Game windows keep the
// user's size. (Wine's desktop here: 96 DPI, 1600 x 1000.)
TEST_F(WebView2ShellTest, TheLauncherPageShowsWholeAtEveryTextSize) {
    // At 125 % the launcher's 1000 x 620 page needs 1250 x 775, which fits on the 1600 x 1000
    // desktop. At 200 % it would need 2000 x 1240, which does not, so the window keeps its plain
    // size and the page stops following the system's scale.
    const struct {
        DWORD percent;
        SIZE client;
        bool follows_the_system;
    } cases[] = {
        {100, {1000, 620}, true},
        {125, {1250, 775}, true},
        {200, {1000, 620}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        const ScopedTextSize text_size(c.percent);
        const int status = shell_->run([&](WebView2Shell& shell) {
            open_launcher_and_game(shell);
            // Each round opens two more web views under a new shell, so the numbers fixed in SetUp
            // fit the first round alone. Counting back from the newest view works in all three.
            const int launcher = count_views() - 1;
            const int game = count_views();
            const auto page = standin<SIZE (*)(int)>("StandinPageSize");
            const auto follows = standin<BOOL (*)(int)>("StandinFollowsMonitorScale");
            RECT client{};
            GetClientRect(standin<HWND (*)(int)>("StandinParent")(launcher), &client);
            EXPECT_EQ(client.right, c.client.cx);
            EXPECT_EQ(client.bottom, c.client.cy);
            // The page's size in its own units is the same in each row, for example 1250 / 1.25 =
            // 1000 wide. This is what shows that nothing of the layout is cut off.
            EXPECT_EQ(page(launcher).cx, 1000);
            EXPECT_EQ(page(launcher).cy, 620);
            EXPECT_EQ(follows(launcher) != FALSE, c.follows_the_system);
            if (!c.follows_the_system) {
                // Moved to a monitor at 150 %: the page's scale follows the window's DPI.
                const HWND window = standin<HWND (*)(int)>("StandinParent")(launcher);
                RECT suggested{};
                GetWindowRect(window, &suggested);
                // 144 DPI over the usual 96 is 1.5, the scale expected below: the monitor's part
                // is kept and the 200 % text size left out. The message must carry a suggested
                // window rectangle, so the present one is given.
                SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144),
                             reinterpret_cast<LPARAM>(&suggested));
                EXPECT_EQ(standin<double (*)(int)>("StandinRasterizationScale")(launcher), 1.5);
            }
            GetClientRect(standin<HWND (*)(int)>("StandinParent")(game), &client);
            // Game windows grow the page's units instead of the window: the client width divided
            // by the text size. A client width of 1200 at 125 % would give a page 960 units wide.
            EXPECT_EQ(page(game).cx, std::lround(client.right * 100.0 / c.percent));
            EXPECT_TRUE(follows(game));
            for (const std::string& label : shell.window_labels())
                (void)shell.destroy(label);
            return 0;
        });
        EXPECT_EQ(status, 0);
        make_shell();
        if (HasFatalFailure()) return;
    }
}

TEST_F(WebView2ShellTest, APagesOwnFullscreenIsTheWindows) {
    with_windows([&](WebView2Shell& shell) {
        const auto element = standin<void (*)(int, BOOL)>("StandinFullScreenElement");
        element(game_view(), TRUE);
        EXPECT_EQ(shell.is_fullscreen("juego-1"), true);
        element(game_view(), FALSE);
        EXPECT_EQ(shell.is_fullscreen("juego-1"), false);
        // Fullscreen by the player's choice (the setting, F11) outlasts the page's own.
        ASSERT_TRUE(shell.set_fullscreen("juego-1", true));
        // The window was already fullscreen when the element asked for it, so the end of the
        // element's fullscreen must not take away what it did not bring.
        element(game_view(), TRUE);
        element(game_view(), FALSE);
        EXPECT_EQ(shell.is_fullscreen("juego-1"), true);
        // The player leaves fullscreen while the page's element has it: it stays left.
        ASSERT_TRUE(shell.set_fullscreen("juego-1", false));
        element(game_view(), TRUE);
        // The player's choice ends fullscreen while the element still counts as having it. The
        // element's later end must then find nothing to restore or undo, and the next request
        // starts afresh.
        ASSERT_TRUE(shell.set_fullscreen("juego-1", false));
        element(game_view(), FALSE);
        EXPECT_EQ(shell.is_fullscreen("juego-1"), false);
        element(game_view(), TRUE);
        EXPECT_EQ(shell.is_fullscreen("juego-1"), true) << "a new element fullscreen is heard";
    });
}

TEST_F(WebView2ShellTest, EveryWindowTurnsOffWhatALauncherHasNoUseFor) {
    with_windows([&](WebView2Shell& shell) {
        ASSERT_TRUE(shell.create_window(app::preload_window_attributes(false)));
        const int preload = count_views();
        const auto setting = standin<int (*)(int, const char*)>("StandinSetting");
        // One engine setting by its name, with the value expected in each of the three windows: 1
        // for on and 0 for off.
        struct Row {
            const char* name;
            int launcher, game, preload;
        };
        // Three rows differ between windows. The launcher has no context menu and no zoom control,
        // while the pages of the game site keep both. Script dialogs are off in the preload
        // window, where nobody could see and close one.
        const Row rows[] = {
            {"AreDevToolsEnabled", 0, 0, 0},
            {"IsStatusBarEnabled", 0, 0, 0},
            {"AreBrowserAcceleratorKeysEnabled", 0, 0, 0},
            {"AreDefaultContextMenusEnabled", 0, 1, 1},
            {"IsGeneralAutofillEnabled", 0, 0, 0},
            {"IsPasswordAutosaveEnabled", 0, 0, 0},
            {"IsSwipeNavigationEnabled", 0, 0, 0},
            {"IsPinchZoomEnabled", 0, 0, 0},
            {"IsWebMessageEnabled", 0, 0, 0},
            {"AreHostObjectsAllowed", 0, 0, 0},
            {"AreDefaultScriptDialogsEnabled", 1, 1, 0},
            {"IsZoomControlEnabled", 0, 1, 1},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(setting(launcher_view(), row.name), row.launcher);
            EXPECT_EQ(setting(game_view(), row.name), row.game);
            EXPECT_EQ(setting(preload, row.name), row.preload);
        }
        const auto drop = standin<int (*)(int)>("StandinExternalDrop");
        EXPECT_EQ(drop(launcher_view()), 0);
        EXPECT_EQ(drop(game_view()), 1);

        // Requests to the two virtual hosts come from every source: frames of other origins
        // and workers included.
        const std::string every_source = std::to_string(
            static_cast<unsigned>(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL));
        // Compares the whole list, so an added filter, a missing one or a different order fails as
        // well. A filter for fewer sources would let some requests to the virtual hosts pass the
        // backend by.
        EXPECT_EQ(std::string(standin<const char* (*)(int)>("StandinFilters")(game_view())),
                  "http://kestrune.localhost/* 0 " + every_source + "\nhttp://ipc.localhost/* 0 " +
                      every_source + "\n");

        // Nobody could answer a prompt of the hidden window: denied, for this request only (the
        // profile is every window's: a refusal kept there would answer later game pages of the
        // origin unasked). Other programs' schemes are never launched by the engine.
        const auto ask = standin<int (*)(int)>("StandinAskPermission");
        // A bit added to the state when the answer is to be kept in the profile. It does not
        // overlap the engine's three permission states (0, 1 and 2), so a plain DENY below means
        // denied and not kept.
        constexpr int kSaved = 4;
        EXPECT_EQ(ask(preload), COREWEBVIEW2_PERMISSION_STATE_DENY);
        EXPECT_EQ(ask(game_view()), COREWEBVIEW2_PERMISSION_STATE_DEFAULT | kSaved);
        const auto launch = standin<BOOL (*)(int)>("StandinLaunchExternalScheme");
        for (int view : {launcher_view(), game_view(), preload})
            EXPECT_TRUE(launch(view)) << view;
    });
}

TEST_F(WebView2ShellTest, APreflightIsJudgedLikeItsCall) {
    with_windows([&](WebView2Shell&) {
        // Sends what a browser sends ahead of a cross-origin call with a JSON body: the method
        // OPTIONS, the origin, and the method and header it would like to use. The body is empty,
        // and the command is not run by this.
        const auto preflight = [&](int view, const std::string& command,
                                   const std::string& origin) {
            return request(view, L"OPTIONS", L"http://ipc.localhost/" + to_wide(command),
                           L"Origin: " + to_wide(origin) +
                               L"\nAccess-Control-Request-Method: POST"
                               L"\nAccess-Control-Request-Headers: content-type",
                           "");
        };
        const Reply allowed = preflight(game_view(), "pantalla_completa", kGameOrigin);
        EXPECT_EQ(allowed.status, 204);
        EXPECT_EQ(header(allowed.headers, "Access-Control-Allow-Origin"), kGameOrigin);
        EXPECT_EQ(header(allowed.headers, "Access-Control-Allow-Methods"), "POST");
        EXPECT_EQ(header(allowed.headers, "Access-Control-Allow-Headers"), "Content-Type");
        for (const auto& [command, origin] :
             {std::pair<std::string, std::string>{"version", kGameOrigin},
              {"pantalla_completa", "https://anuncios.example"},
              {"pantalla_completa", "null"}}) {
            SCOPED_TRACE(command + " " + origin);
            // Unlike a refused call, which gets status 200 and a readable error, a refused
            // preflight gets 403 without the origin header. A browser then does not send the call
            // itself.
            const Reply refused = preflight(game_view(), command, origin);
            EXPECT_EQ(refused.status, 403);
            EXPECT_EQ(header(refused.headers, "Access-Control-Allow-Origin"), "(none)");
        }
    });
}

TEST(WebView2ShellStart, AMultithreadedApartmentIsRefusedWithAClearText) {
    std::string error;
    // COM's apartment belongs to the thread, so the test uses a thread of its own and leaves the
    // test runner's as it was. Once multithreaded, a thread cannot be changed to the
    // single-threaded kind that WebView2 needs, so the shell has to report it.
    std::thread([&error] {
        (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        app::CommandTable commands;
        auto made = WebView2Shell::create(
            assembly::make_launcher_shell_options(
                commands, [](const std::string&) { return std::expected<void, std::string>{}; }),
            testing::standin_folder());
        error = made ? "created" : made.error();
        CoUninitialize();
    }).join();
    EXPECT_NE(error.find("multithreaded apartment"), std::string::npos) << error;
}

// A start that fails for want of a runtime leaves COM started on its thread: the message box
// that follows may open Microsoft's page through the Windows shell, which needs it.
TEST(WebView2ShellStart, ARuntimeTooOldLeavesComStartedForTheMessageBox) {
    std::string error;
    // Starts as a failure, so that if the thread returns early at its ASSERT, which ends the
    // thread's function alone, the check for S_FALSE below fails too.
    HRESULT again = E_FAIL;
    std::thread([&] {
        ASSERT_EQ(_putenv_s("KESTRUNE_STANDIN_VERSION", "120.0.2210.91"), 0);
        app::CommandTable commands;
        auto made = WebView2Shell::create(
            assembly::make_launcher_shell_options(
                commands, [](const std::string&) { return std::expected<void, std::string>{}; }),
            testing::standin_folder());
        (void)_putenv_s("KESTRUNE_STANDIN_VERSION", "");
        error = made ? "created" : made.error();
        // Still on the same thread, a second start returns S_FALSE when COM is already running
        // there and S_OK when it is not. That is how the test sees what create left behind. A
        // successful call, S_FALSE included, has to be balanced with CoUninitialize.
        again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(again)) CoUninitialize();
    }).join();
    EXPECT_NE(error.find("too old"), std::string::npos) << error;
    EXPECT_EQ(again, S_FALSE) << "already started on that thread";
}

}  // namespace
}  // namespace kestrune::shell
