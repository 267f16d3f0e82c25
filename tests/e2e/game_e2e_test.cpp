// The game window on the real shell against the devportal's game site, opened by the real
// `jugar`: the game page script in the page, the title rule, the main-frame navigation rule next
// to a cross-site frame, F11 through the window manager, numbered windows open side by side, and
// the launcher minimised while playing and back when the last game window closes. Runs inside
// tests/e2e/run-with-display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/launcher_app.hpp"
#include "app/settings/settings.hpp"
#include "app/windows.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "e2e/devportal_process.hpp"
#include "e2e/shell_fixture.hpp"
#include "platform/opener.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/https_server.hpp"

namespace kestrune {
namespace {

using shell::GtkShell;
using shell::Json;

using testing::command_output;
using testing::eventually;
using testing::x_window;

const std::string kGameRoot = std::string(config::kGameSiteOrigin) + "/";

std::string wm_state(const std::string& id) {
    return command_output("xprop -id " + id + " _NET_WM_STATE");
}

std::string window_name(const std::string& id) {
    std::string name = command_output("xdotool getwindowname " + id);
    if (!name.empty()) name.pop_back();
    return name;
}

// A loopback port nobody listens on: connections to it are refused at once.
int closed_port() {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(socket_fd);
    return ntohs(address.sin_port);
}

bool opened_in_browser(std::string_view address) {
    return testing::RecordingDesktopBrowser::was_opened(address);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The shell as the program assembles it (dev build: the devportal's certificate), with the
// launcher's commands and the real opener, which starts the session's recording browser.
class GameWindowTest : public testing::ShellSuite<GameWindowTest> {
  protected:
    static void SetUpTestSuite() {
        commands_ = new app::CommandTable();
        ASSERT_TRUE(testing::RecordingDesktopBrowser::install());
        app::add_launcher_commands(*commands_, {platform::open_address_with_desktop});
        auto created = GtkShell::create(assembly::make_launcher_shell_options(*commands_));
        ASSERT_TRUE(created.has_value()) << created.error();
        shell_ = created->release();
    }

    void SetUp() override {
        ASSERT_TRUE(testing::DevPortal::get().ready()) << "the development portal did not start";
    }

    // Calls a command as the launcher page would and waits for its answer.
    shell::Answer call(const std::string& command) {
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        auto future = promise->get_future();
        shell_->post([=] {
            commands_->dispatch(*shell_, shell::Call{command, Json::object(), "launcher", 0,
                                                     std::string(config::kAppOrigin),
                                                     [promise](shell::Answer answer) {
                                                         promise->set_value(std::move(answer));
                                                     }});
        });
        if (future.wait_for(testing::kE2eDeadline) != std::future_status::ready) {
            return std::unexpected(Json("timeout"));
        }
        return future.get();
    }

    // The label of the game window `jugar` opened last.
    static std::string newest_game_window() {
        return shell::on_main(*shell_, [](shell::Shell& s) {
            std::string newest;
            for (const auto& label : s.window_labels()) {
                if (label.starts_with("juego-") &&
                    (label.size() > newest.size() ||
                     (label.size() == newest.size() && label > newest)))
                    newest = label;
            }
            return newest;
        });
    }

    static bool has_window(const std::string& label) {
        return shell::on_main(*shell_, [&](shell::Shell& s) { return s.has_window(label); });
    }

    // Closes a window as its user would, through the window manager, and waits until the shell
    // has let it go. The request is repeated: one sent before the window manager has taken the
    // window on is lost.
    static bool close_as_user(const std::string& window, const std::string& label) {
        return eventually([&] {
            command_output("wmctrl -i -c " + window);
            return !has_window(label);
        });
    }

    // The launcher's X window is on screen again (not minimised) and has the keyboard focus.
    static bool launcher_is_back(const std::string& launcher) {
        return eventually([&] {
            return !has(wm_state(launcher), "_NET_WM_STATE_HIDDEN") &&
                   command_output("xdotool getactivewindow") == launcher + "\n";
        });
    }

    static bool shows_game_page(const std::string& label) {
        return wait_for_page(label, kGameRoot, testing::AddressMatch::Exact);
    }

    // Stops the page's own timers (the devportal's page may move its title on a clock), then
    // sets the title.
    void set_title(const std::string& label, const std::string& title) {
        EXPECT_EQ(js(label,
                     "for (let i = 1; i < 1000; i++) clearInterval(i);"
                     "document.title = " +
                         Json(title).dump() + "; return document.title;"),
                  Json(title).dump());
    }

    // Opens a window in the launcher's place and returns its X window, "" when it did not show.
    static std::string open_stand_in_launcher() {
        const std::string title = "Lanzador de prueba";
        shell::WindowAttributes attributes = app::launcher_window_attributes();
        attributes.title = title;
        attributes.address = "about:blank";
        auto created = open_window(std::move(attributes));
        EXPECT_TRUE(created.has_value()) << created.error();
        return created ? x_window(title) : "";
    }

    static inline app::CommandTable* commands_ = nullptr;
};

TEST_F(GameWindowTest, GameSiteStaysInItsWindowAndEverythingElseGoesOutside) {
    const std::string nobody = "https://localhost:" + std::to_string(closed_port());
    run([&] {
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        ASSERT_EQ(newest_game_window(), "juego-1");
        ASSERT_TRUE(shows_game_page("juego-1"));
        EXPECT_EQ(js("juego-1", "return window.kestrunePC;"), R"({"version":"1.0.3"})");

        // The window title follows the page's, by the title rule.
        set_title("juego-1", "Mundo de prueba");
        const std::string window = x_window("Mundo de prueba");
        ASSERT_FALSE(window.empty());
        // The engine hands over the title with ASCII white space already collapsed, so the rule's
        // white-space and leading-space cases are shown with other Unicode spaces.
        const std::string long_title = "Mundo " + std::string(200, 'x');
        for (const auto& [title, shown] :
             {std::pair<std::string, std::string>{"\u3000\u00a0", "Kestrune"},
              {"\u00a0\u00a0con espacios", "\u00a0\u00a0con espacios"},
              {long_title, long_title.substr(0, 120)}}) {
            set_title("juego-1", title);
            EXPECT_TRUE(eventually([&] { return window_name(window) == shown; }))
                << title << " -> " << window_name(window);
        }

        // Main-frame navigations away from the game site go to the opener, answered or not
        // (the second has no server, the third is plain http on the game site's host); the
        // game page stays.
        EXPECT_EQ(js("juego-1", "window.seguimos = true; return 1;"), "1");
        const std::string game_http = "http://" + config::game_site_host() + "/plano";
        for (const std::string& address : {std::string("https://localhost:47802/?desde=juego"),
                                           nobody + "/sin-servidor", game_http}) {
            EXPECT_EQ(js("juego-1", "location.href = " + Json(address).dump() + "; return 1;"),
                      "1");
            EXPECT_TRUE(eventually([&] { return opened_in_browser(address); })) << address;
            EXPECT_EQ(js("juego-1", "return [location.href, window.seguimos];"),
                      Json::array({kGameRoot, true}).dump())
                << address;
        }

        // Frames from another site load in the game page, and a frame that fails is not taken
        // for the main frame.
        EXPECT_EQ(js("juego-1",
                     "const frame = (src) => new Promise((resolve) => {"
                     "  const f = document.createElement('iframe');"
                     "  const late = setTimeout(() => resolve('not loaded'), 5000);"
                     "  f.onload = () => {"
                     "    clearTimeout(late);"
                     "    try { f.contentWindow.location.href; resolve('same origin'); }"
                     "    catch { resolve('other origin'); }"
                     "  };"
                     "  f.src = src; document.body.append(f);"
                     "});"
                     "await frame(" +
                         Json(nobody + "/marco-caido").dump() +
                         ");"
                         "return [await frame('https://localhost:47802/?desde=marco'),"
                         "  location.href, window.seguimos];"),
                  Json::array({"other origin", kGameRoot, true}).dump());
        EXPECT_TRUE(testing::DevPortal::get().wait_for_log("GET /?desde=marco 200"));

        // The page's own ways out: a blank-target link and a pop-up go to the opener through
        // the bridge, and no window opens.
        EXPECT_EQ(js("juego-1",
                     "document.getElementById('foro').click();"
                     "document.getElementById('ayuda').click(); return 1;"),
                  "1");
        EXPECT_TRUE(eventually([] { return opened_in_browser("https://kestrune.ar/ayuda"); }));
        EXPECT_TRUE(eventually([] { return opened_in_browser("https://kestrune.ar/foro"); }));
        EXPECT_EQ(js("juego-1", "return [location.href, window.seguimos];"),
                  Json::array({kGameRoot, true}).dump());
        EXPECT_EQ(shell::on_main(*shell_, [](shell::Shell& s) { return s.window_labels(); }),
                  std::vector<std::string>{"juego-1"});
    });
    EXPECT_FALSE(opened_in_browser(nobody + "/marco-caido"));
    EXPECT_FALSE(opened_in_browser("https://localhost:47802/?desde=marco"));
}

TEST_F(GameWindowTest, FullscreenByKeyAndSettingAndTheLauncherComesBack) {
    auto settings_file = app::settings::settings_file_path();
    ASSERT_TRUE(settings_file.has_value());
    run([&] {
        const std::string launcher = open_stand_in_launcher();
        ASSERT_FALSE(launcher.empty());

        // Default settings: maximised, and the launcher minimised.
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        const std::string label = newest_game_window();
        ASSERT_TRUE(shows_game_page(label));
        set_title(label, "Juego maximizado");
        const std::string game = x_window("Juego maximizado");
        ASSERT_FALSE(game.empty());
        EXPECT_TRUE(eventually([&] {
            const std::string state = wm_state(game);
            return has(state, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                   has(state, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
                   !has(state, "_NET_WM_STATE_FULLSCREEN");
        })) << wm_state(game);
        EXPECT_TRUE(eventually([&] { return has(wm_state(launcher), "_NET_WM_STATE_HIDDEN"); }));

        // Keys through the X server: F11 and Alt+Enter toggle, whatever has the focus.
        command_output("xdotool windowactivate --sync " + game);
        EXPECT_EQ(js(label, "document.getElementById('linea').focus(); return 1;"), "1");
        for (const auto& [key, fullscreen] : {std::pair<std::string, bool>{"F11", true},
                                              {"F11", false},
                                              {"alt+Return", true},
                                              {"F11", false}}) {
            command_output("xdotool key " + key);
            EXPECT_TRUE(eventually([&, fullscreen = fullscreen] {
                return has(wm_state(game), "_NET_WM_STATE_FULLSCREEN") == fullscreen;
            })) << key
                << " -> " << wm_state(game);
        }

        // Two toggles from the page in a row, the second sent before the first is answered,
        // leave the window as it was: F11 then enters.
        EXPECT_EQ(js(label,
                     "await Promise.all([__KESTRUNE__.invoke('pantalla_completa'),"
                     "  __KESTRUNE__.invoke('pantalla_completa')]); return 1;"),
                  "1");
        for (bool fullscreen : {true, false}) {
            command_output("xdotool key F11");
            EXPECT_TRUE(eventually([&] {
                return has(wm_state(game), "_NET_WM_STATE_FULLSCREEN") == fullscreen;
            })) << "after two toggles "
                << wm_state(game);
        }

        // Ends with the window in `fullscreen`, shell and window manager agreeing, and keeps it
        // so once the window manager has answered every request; then leaves it windowed.
        const auto expect_settled = [&](bool fullscreen) {
            const auto settled = [&] {
                return has(wm_state(game), "_NET_WM_STATE_FULLSCREEN") == fullscreen &&
                       shell::on_main(*shell_, [&](shell::Shell& s) {
                           return s.is_fullscreen(label) == fullscreen;
                       });
            };
            EXPECT_TRUE(eventually(settled)) << wm_state(game);
            EXPECT_FALSE(eventually([&] { return !settled(); }, std::chrono::milliseconds(1500)))
                << wm_state(game);
            if (fullscreen) {
                command_output("xdotool key F11");
                EXPECT_TRUE(
                    eventually([&] { return !has(wm_state(game), "_NET_WM_STATE_FULLSCREEN"); }));
            }
        };

        // Awaited toggles in quick succession keep their count, whatever the window manager
        // has applied yet: an even number ends windowed, an odd number fullscreen.
        for (int toggles : {2, 3, 4, 7, 100, 101}) {
            SCOPED_TRACE(std::to_string(toggles) + " toggles");
            EXPECT_EQ(js(label, "for (let i = 0; i < " + std::to_string(toggles) +
                                    "; ++i) await __KESTRUNE__.invoke('pantalla_completa');"
                                    " return 1;"),
                      "1");
            expect_settled(toggles % 2 == 1);
        }
        // So does F11 pressed rapidly (30 ms between presses). The keys reach the page after
        // xdotool has returned: a last key the page leaves alone says they all have, and a call
        // answered after it says the shell has carried out every toggle sent before.
        EXPECT_EQ(js(label,
                     "window.marks = 0; addEventListener('keydown', (e) => {"
                     "  if (e.key === 'x') window.marks++; }); return 1;"),
                  "1");
        for (int presses : {2, 3, 4, 5}) {
            SCOPED_TRACE(std::to_string(presses) + " presses of F11");
            std::string keys;
            for (int i = 0; i < presses; ++i)
                keys += " F11";
            EXPECT_EQ(js(label, "window.marks = 0; return 1;"), "1");
            command_output("xdotool key --delay 30" + keys + " x");
            EXPECT_TRUE(eventually([&] { return js(label, "return window.marks;") == "1"; }));
            EXPECT_EQ(js(label, "await __KESTRUNE__.invoke('version').catch(() => 0); return 1;"),
                      "1");
            expect_settled(presses % 2 == 1);
        }

        // Closing the game window through the window manager brings the launcher back.
        EXPECT_TRUE(close_as_user(game, label));
        EXPECT_TRUE(launcher_is_back(launcher)) << wm_state(launcher);

        // Fullscreen from the settings, launcher left alone; F11 leaves fullscreen at once.
        ASSERT_TRUE(
            app::settings::save_settings({.pantalla_completa = true, .minimizar_al_jugar = false}));
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        const std::string second = newest_game_window();
        ASSERT_NE(second, label);
        ASSERT_TRUE(shows_game_page(second));
        set_title(second, "Juego a pantalla completa");
        const std::string fullscreen_game = x_window("Juego a pantalla completa");
        ASSERT_FALSE(fullscreen_game.empty());
        EXPECT_TRUE(eventually([&] {
            const std::string state = wm_state(fullscreen_game);
            return has(state, "_NET_WM_STATE_FULLSCREEN") && !has(state, "MAXIMIZED");
        })) << wm_state(fullscreen_game);
        EXPECT_FALSE(has(wm_state(launcher), "_NET_WM_STATE_HIDDEN"));
        command_output("xdotool windowactivate --sync " + fullscreen_game + " key F11");
        EXPECT_TRUE(eventually([&] {
            return !has(wm_state(fullscreen_game), "_NET_WM_STATE_FULLSCREEN");
        })) << wm_state(fullscreen_game);
    });
    std::filesystem::remove(*settings_file);
}

TEST_F(GameWindowTest, EveryPlayOpensTheNextWindowAndTheLastToCloseBringsTheLauncherBack) {
    // The default settings: the launcher is minimised while playing.
    auto settings_file = app::settings::settings_file_path();
    ASSERT_TRUE(settings_file.has_value());
    std::filesystem::remove(*settings_file);
    run([&] {
        const std::string launcher = open_stand_in_launcher();
        ASSERT_FALSE(launcher.empty());

        // Two Plays, the first game still open: two windows numbered in turn (the counter is the
        // process's, so the first number depends on the tests before), both on the game site.
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        const std::string first = newest_game_window();
        const std::string prefix(app::kGameLabelPrefix);
        ASSERT_TRUE(first.starts_with(prefix)) << first;
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        const std::string second =
            prefix + std::to_string(std::stoull(first.substr(prefix.size())) + 1);
        const auto labels =
            shell::on_main(*shell_, [](shell::Shell& s) { return s.window_labels(); });
        EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()),
                  (std::set<std::string>{"launcher", first, second}));
        ASSERT_TRUE(shows_game_page(first));
        ASSERT_TRUE(shows_game_page(second));
        set_title(first, "Primer juego");
        set_title(second, "Segundo juego");
        const std::string first_window = x_window("Primer juego");
        const std::string second_window = x_window("Segundo juego");
        ASSERT_FALSE(first_window.empty());
        ASSERT_FALSE(second_window.empty());
        EXPECT_TRUE(eventually([&] { return has(wm_state(launcher), "_NET_WM_STATE_HIDDEN"); }));

        // Closing the first leaves the launcher minimised. Its listener ran when the window went;
        // a title change of the second game window asked for after that, once the window manager
        // shows it, proves that the window manager has also handled anything asked before it.
        EXPECT_TRUE(close_as_user(first_window, first));
        set_title(second, "Segundo juego, solo");
        EXPECT_TRUE(eventually([&] {
            return has(command_output("xprop -id " + second_window + " _NET_WM_VISIBLE_NAME"),
                       "\"Segundo juego, solo\"");
        }));
        EXPECT_TRUE(has(wm_state(launcher), "_NET_WM_STATE_HIDDEN")) << wm_state(launcher);

        // Closing the last one brings the launcher back, focused.
        EXPECT_TRUE(close_as_user(second_window, second));
        EXPECT_TRUE(launcher_is_back(launcher)) << wm_state(launcher);
    });
}

// A plain HTTP server on loopback that keeps the method and target of every request it gets.
class RecordingServer {
  public:
    RecordingServer() {
        server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.method + " " + request.target);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RecordingServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Every plain-http request for a host other than the loopback's goes to this recorder, set as
// the process's proxy before any engine process starts: the engine adds no fetch metadata to
// such requests, and whatever it sends to them is seen here instead of leaving the machine.
RecordingServer& off_machine_proxy() {
    static RecordingServer* proxy = [] {
        auto* recorder = new RecordingServer();
        const std::string address = "http://127.0.0.1:" + std::to_string(recorder->port());
        setenv("http_proxy", address.c_str(), 1);
        setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
        return recorder;
    }();
    return *proxy;
}
[[maybe_unused]] const bool proxy_set_before_any_test = (off_machine_proxy(), true);

std::size_t times_opened(std::string_view address) {
    const auto opened = testing::RecordingDesktopBrowser::opened();
    return static_cast<std::size_t>(std::count(opened.begin(), opened.end(), address));
}

TEST_F(GameWindowTest, ACancelledNavigationSendsNothingAndOpensOutsideOnce) {
    // Every cancelled address points at the recorder: another host, or the game site's host over
    // plain http. A second HTTPS server on the game site's host (with the development portal's
    // certificate) is part of the game site for the rule and redirects where it is told.
    RecordingServer recorder;
    const std::string other_host = "http://localhost:" + std::to_string(recorder.port());
    const std::string plain_game_host = "http://127.0.0.1:" + std::to_string(recorder.port());
    testing::HttpsServer redirector(KESTRUNE_DEV_SERVER_PEM, KESTRUNE_DEV_SERVER_KEY);
    auto redirect = [](const httplib::Request& request, httplib::Response& response) {
        response.status = std::stoi(request.get_param_value("codigo"));
        response.set_header("Location", request.get_param_value("a"));
    };
    std::atomic<bool> frame_loaded{false};
    redirector.routes()
        .Get("/redirigir", redirect)
        .Post("/redirigir", redirect)
        .Get("/marco", [&](const httplib::Request&, httplib::Response& response) {
            frame_loaded = true;
            response.set_content("<p>marco</p>", "text/html");
        });
    redirector.start();
    auto redirect_address = [&](int code, const std::string& to) {
        return redirector.origin() + "/redirigir?codigo=" + std::to_string(code) +
               "&a=" + httplib::detail::encode_query_param(to);
    };
    // Leaves the page after the script has answered: a navigation during the call would cut it.
    auto navigate_later = [](const std::string& address) {
        return "setTimeout(() => { location.href = " + Json(address).dump() + "; }, 0); return 1;";
    };
    // Submits a one-field form with the page's own submit, as a page script would.
    auto submit = [](const std::string& method, const std::string& action) {
        return "const f = document.createElement('form'); f.method = '" + method +
               "'; f.action = " + Json(action).dump() +
               "; const i = document.createElement('input'); i.name = 'a'; i.value = '1';"
               "f.append(i); document.body.append(f); f.submit();";
    };
    struct Case {
        std::string name;
        std::string script;
        std::string opened;
    };
    const std::vector<Case> cases = {
        {"link",
         "const a = document.createElement('a'); a.href = " + Json(other_host + "/enlace").dump() +
             "; document.body.append(a); a.click();",
         other_host + "/enlace"},
        {"location to the game host over http",
         "location.href = " + Json(plain_game_host + "/plano").dump() + ";",
         plain_game_host + "/plano"},
        {"form GET", submit("get", other_host + "/formulario"), other_host + "/formulario?a=1"},
        {"form POST", submit("post", other_host + "/envio"), other_host + "/envio"},
        {"302 from the game site",
         "location.href = " + Json(redirect_address(302, other_host + "/tras-302")).dump() + ";",
         other_host + "/tras-302"},
        {"307 of a POST from the game site",
         submit("post", redirect_address(307, plain_game_host + "/tras-307")),
         plain_game_host + "/tras-307"},
    };

    run([&] {
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        const std::string label = newest_game_window();
        ASSERT_TRUE(shows_game_page(label));
        EXPECT_EQ(js(label, "window.seguimos = true; return 1;"), "1");
        const std::string stays = Json::array({kGameRoot, true}).dump();
        for (const auto& c : cases) {
            EXPECT_EQ(js(label, c.script + " return 1;"), "1") << c.name;
            EXPECT_TRUE(eventually([&] { return opened_in_browser(c.opened); })) << c.name;
            EXPECT_EQ(js(label, "return [location.href, window.seguimos];"), stays) << c.name;
        }

        // Redirects from the game site to addresses the engine does not follow: data: and
        // file: are cancelled (the game page is shown again, nothing opened, no error page),
        // about:blank is allowed and shown. The engine commits the redirect's empty response
        // before it refuses data: (the page comes back through the history: one entry more) and
        // loses the page's process on file: (the page is loaded again: a new document).
        const std::string game_page_back =
            "return location.href === " + Json(kGameRoot).dump() +
            " && !!document.getElementById('foro') && document.readyState === 'complete'";
        struct Refused {
            std::string to;
            std::string before;  // marks the page as it is before the redirect
            std::string back;    // the page shown again is the one after the redirect
        };
        for (const auto& refused : {Refused{"data:text/html,hola", "window.antes = history.length;",
                                            "history.length > window.antes"},
                                    Refused{"file:///etc/hostname", "window.vieja = true;",
                                            "window.vieja === undefined"}}) {
            EXPECT_EQ(js(label, refused.before + navigate_later(redirect_address(302, refused.to))),
                      "1");
            EXPECT_TRUE(eventually([&] {
                return js(label, game_page_back + " && " + refused.back + ";") == "true";
            })) << refused.to
                << " " << js(label, "return [location.href, history.length];");
            EXPECT_FALSE(opened_in_browser(refused.to)) << refused.to;
        }
        EXPECT_EQ(js(label, "window.seguimos = true; return 1;"), "1");

        // A frame from another site still loads in the game page.
        EXPECT_EQ(js(label,
                     "const f = document.createElement('iframe');"
                     "const loaded = new Promise((resolve) => { f.onload = () => resolve(1); });"
                     "f.src = " +
                         Json(redirector.origin("localhost") + "/marco").dump() +
                         "; document.body.append(f); await loaded;"
                         "return [location.href, window.seguimos];"),
                  stays);
        EXPECT_TRUE(frame_loaded);

        EXPECT_EQ(js(label, navigate_later(redirect_address(302, "about:blank"))), "1");
        const std::string blank = Json::array({"about:blank", ""}).dump();
        EXPECT_TRUE(eventually([&] {
            return js(label, "return [location.href, document.body.innerText];") == blank;
        })) << js(label, "return [location.href, document.body.innerText];");
    });
    EXPECT_EQ(recorder.requests(), std::vector<std::string>{});
    for (const auto& c : cases)
        EXPECT_EQ(times_opened(c.opened), 1u) << c.name;
}

TEST_F(GameWindowTest, AServiceWorkersRedirectLeavesNothingOnTheWay) {
    // A game-site origin whose service worker answers a main-frame navigation with the game
    // site's own redirect to an off-site plain-http address.
    testing::HttpsServer site(KESTRUNE_DEV_SERVER_PEM, KESTRUNE_DEV_SERVER_KEY);
    site.routes()
        .Get("/sw/pagina",
             [](const httplib::Request&, httplib::Response& response) {
                 response.set_content("<p>pagina</p>", "text/html");
             })
        .Get("/sw/trabajador.js",
             [](const httplib::Request&, httplib::Response& response) {
                 response.set_content(
                     "self.addEventListener('install', () => self.skipWaiting());"
                     "self.addEventListener('activate', (e) => e.waitUntil(clients.claim()));"
                     "self.addEventListener('fetch', (e) => {"
                     "  const url = new URL(e.request.url);"
                     "  if (url.pathname === '/sw/salir')"
                     "    e.respondWith(fetch(url.searchParams.get('r'), {redirect: 'manual'}));"
                     "});",
                     "text/javascript");
             })
        .Get("/redirigir", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", request.get_param_value("a"));
        });
    std::atomic<int> page_requests = 0;
    site.routes().set_logger([&](const httplib::Request& request, const httplib::Response&) {
        if (request.path == "/sw/pagina") ++page_requests;
    });
    site.start();
    const std::string off_site = "http://fuera.example/por-el-trabajador";
    const std::string redirect = "/redirigir?a=" + httplib::detail::encode_query_param(off_site);
    const std::string page = site.origin() + "/sw/pagina";
    run([&] {
        ASSERT_EQ(call("jugar"), shell::Answer(Json(nullptr)));
        const std::string label = newest_game_window();
        ASSERT_TRUE(shows_game_page(label));
        const std::string go = "location.href = " + Json(page).dump() + "; return 1;";
        EXPECT_EQ(js(label, go), "1");
        // In one CI run the window never showed this page (the cause was not found here in many
        // runs): the navigation is tried once more, and said so, with what the window showed
        // and whether the page was asked for. The rule under test comes after this step.
        bool shown = wait_for_page(label, page, testing::AddressMatch::Exact);
        if (!shown) {
            std::fprintf(stderr,
                         "service worker test: the page was not shown (%s, %d requests); "
                         "navigating once more\n",
                         js(label, "return [location.href, document.readyState];").c_str(),
                         page_requests.load());
            EXPECT_EQ(js(label, go), "1");
            shown = wait_for_page(label, page, testing::AddressMatch::Exact);
        }
        // What the window shows instead, and whether the page was asked for, if it never comes.
        ASSERT_TRUE(shown) << js(label, "return [location.href, document.readyState];") << ", "
                           << page_requests << " requests for the page";
        ASSERT_EQ(js(label,
                     "await navigator.serviceWorker.register('/sw/trabajador.js', {scope: '/sw/'});"
                     "await navigator.serviceWorker.ready;"
                     "while (!navigator.serviceWorker.controller)"
                     "  await new Promise((r) => setTimeout(r, 20));"
                     "window.seguimos = true; return 1;"),
                  "1");
        EXPECT_EQ(js(label,
                     "setTimeout(() => { location.href = '/sw/salir?r=' +"
                     " encodeURIComponent(" +
                         Json(redirect).dump() +
                         "); }, 0);"
                         " return 1;"),
                  "1");
        EXPECT_TRUE(eventually([&] { return opened_in_browser(off_site); }));
        // A frame's and a resource's redirect to plain http are no main-frame loads: the engine
        // blocks them as mixed content before they reach the gate, which asks no rule of them.
        EXPECT_EQ(js(label,
                     "const to = (last) => '/redirigir?a=' +"
                     "  encodeURIComponent('http://fuera.example/' + last);"
                     "const f = document.createElement('iframe'); f.src = to('marco');"
                     "const framed = new Promise((done) => {"
                     "  f.onload = done; setTimeout(done, 3000); });"
                     "document.body.append(f);"
                     "const fetched = await fetch(to('recurso')).then(() => 'leido', () => 'no');"
                     "await framed; return fetched;"),
                  "\"no\"");
        EXPECT_EQ(js(label, "return [location.href, window.seguimos];"),
                  Json::array({page, true}).dump());
    });
    EXPECT_EQ(off_machine_proxy().requests(), std::vector<std::string>{});
    EXPECT_EQ(times_opened(off_site), 1u);
    for (const char* last : {"marco", "recurso"})
        EXPECT_FALSE(opened_in_browser(std::string("http://fuera.example/") + last)) << last;
}

}  // namespace
}  // namespace kestrune
