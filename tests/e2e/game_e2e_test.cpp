// The game window on the real shell against the devportal's game site, opened by the real
// `jugar`: the game page script in the page, the title rule, the main-frame navigation rule next
// to a cross-site frame, F11 through the window manager, and the launcher's return when the game
// window closes. Runs inside tests/e2e/run-with-display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/launcher_app.hpp"
#include "app/settings/settings.hpp"
#include "app/shell_options.hpp"
#include "e2e/devportal_process.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using shell::GtkShell;
using shell::Json;

constexpr auto kDeadline = 20s;
const std::string kGameRoot = std::string(config::kGameSiteOrigin) + "/";

std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
    }
    return output;
}

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The X window of this process showing `title`, or "" once the deadline has passed.
std::string x_window(const std::string& title) {
    std::string id;
    eventually([&] {
        id = command_output("xdotool search --all --onlyvisible --pid " + std::to_string(getpid()) +
                            " --name '^" + title + "$' 2>/dev/null");
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    });
    return id;
}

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

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The shell as the program assembles it (dev build: the devportal's certificate), with the
// launcher's commands on an opener that records instead of starting a browser.
class GameWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        commands_ = new app::CommandTable();
        app::add_launcher_commands(*commands_, {[](const std::string& address) {
            std::lock_guard lock(opened_mutex_);
            opened_.push_back(address);
            return std::expected<void, std::string>();
        }});
        auto created = GtkShell::create(app::make_shell_options(*commands_));
        ASSERT_TRUE(created.has_value()) << created.error();
        shell_ = created->release();
    }

    void SetUp() override {
        ASSERT_TRUE(testing::DevPortal::get().ready()) << "the development portal did not start";
    }

    static bool was_opened(const std::string& address) {
        std::lock_guard lock(opened_mutex_);
        return std::find(opened_.begin(), opened_.end(), address) != opened_.end();
    }

    // Runs `body` on a worker while the main loop runs; afterwards every window is destroyed
    // and the loop ends.
    void run(const std::function<void()>& body) {
        std::thread worker;
        int status = shell_->run([&](GtkShell&) {
            worker = std::thread([&] {
                body();
                shell::on_main(*shell_, [](shell::Shell& s) {
                    for (const auto& label : s.window_labels())
                        (void)s.destroy(label);
                    if (s.window_labels().empty()) static_cast<GtkShell&>(s).quit(0);
                });
            });
            return 0;
        });
        worker.join();
        EXPECT_EQ(status, 0);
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
        if (future.wait_for(kDeadline) != std::future_status::ready) {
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

    // Runs `body` as an async function in the page and returns its JSON result.
    std::string js(const std::string& label, const std::string& body) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        shell_->post([=] {
            shell_->run_javascript(label, body,
                                   [promise](std::expected<std::string, std::string> r) {
                                       promise->set_value(r ? *r : "error: " + r.error());
                                   });
        });
        if (future.wait_for(kDeadline) != std::future_status::ready) return "timeout";
        return future.get();
    }

    bool shows_game_page(const std::string& label) {
        return eventually([&] {
            return js(label, "return document.readyState === 'complete' && location.href === " +
                                 Json(kGameRoot).dump() + ";") == "true";
        });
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

    void open_stand_in_launcher() {
        shell::WindowAttributes attributes = app::launcher_window_attributes();
        attributes.title = "Lanzador de prueba";
        attributes.address = "about:blank";
        auto created = shell::on_main(
            *shell_, [&](shell::Shell& s) { return s.create_window(std::move(attributes)); });
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    static inline GtkShell* shell_ = nullptr;
    static inline app::CommandTable* commands_ = nullptr;
    static inline std::mutex opened_mutex_;
    static inline std::vector<std::string> opened_;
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
            EXPECT_TRUE(eventually([&] { return was_opened(address); })) << address;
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
        EXPECT_TRUE(eventually([] { return was_opened("https://kestrune.ar/ayuda"); }));
        EXPECT_TRUE(eventually([] { return was_opened("https://kestrune.ar/foro"); }));
        EXPECT_EQ(js("juego-1", "return [location.href, window.seguimos];"),
                  Json::array({kGameRoot, true}).dump());
        EXPECT_EQ(shell::on_main(*shell_, [](shell::Shell& s) { return s.window_labels(); }),
                  std::vector<std::string>{"juego-1"});
    });
    EXPECT_FALSE(was_opened(nobody + "/marco-caido"));
    EXPECT_FALSE(was_opened("https://localhost:47802/?desde=marco"));
}

TEST_F(GameWindowTest, FullscreenByKeyAndSettingAndTheLauncherComesBack) {
    auto settings_file = app::settings::settings_file_path();
    ASSERT_TRUE(settings_file.has_value());
    run([&] {
        open_stand_in_launcher();
        const std::string launcher = x_window("Lanzador de prueba");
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

        // Closing the game window through the window manager brings the launcher back.
        EXPECT_TRUE(eventually([&] {
            command_output("wmctrl -i -c " + game);
            return !has_window(label);
        }));
        EXPECT_TRUE(eventually([&] {
            return !has(wm_state(launcher), "_NET_WM_STATE_HIDDEN") &&
                   command_output("xdotool getactivewindow") == launcher + "\n";
        })) << wm_state(launcher);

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

}  // namespace
}  // namespace kestrune
