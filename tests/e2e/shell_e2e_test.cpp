// The real window shell with real pages: the bridge, the permission table judged by the
// engine's Origin header (frames included), events and channels, and the launcher program.
// Runs inside tests/e2e/run-with-display.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "app/assets/app_origin.hpp"
#include "app/commands/launcher_commands.hpp"
#include "app/config/permissions.hpp"
#include "app/launcher_app.hpp"
#include "app/settings/settings.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "e2e/devportal_process.hpp"
#include "e2e/launcher_process.hpp"
#include "e2e/shell_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/https_server.hpp"
#include "support/temporary_folder.hpp"

namespace kestrune {
namespace {

using shell::GtkShell;
using shell::Json;
using testing::command_output;

// Serves the game site (127.0.0.1) and another site (localhost) from one loopback server: the
// engine sees two origins, since the hosts differ.
class Sites {
  public:
    Sites() {
        server_.routes().Get("/juego.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>juego</title><p>juego</p>", "text/html");
        });
        // A page embedding a frame from `src` (another origin); the frame calls the bridge's
        // transport directly and posts what it got to its parent.
        server_.routes().Get(
            "/con-marco.html", [](const httplib::Request& req, httplib::Response& res) {
                res.set_content(
                    "<!doctype html><title>marco</title><script>"
                    "window.fromFrame = new Promise((resolve) => addEventListener('message',"
                    " (e) => resolve(e.data)));</script><iframe src=\"" +
                        req.get_param_value("src") + "\"></iframe>",
                    "text/html");
            });
        server_.routes().Get("/marco.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<!doctype html><script>"
                "fetch('ipc://localhost/abrir_afuera?j=' + encodeURIComponent(JSON.stringify("
                "{url: 'https://kestrune.ar/desde-marco'})), {method: 'POST'}).then((r) => "
                "r.json())"
                ".then((answer) => parent.postMessage(answer, '*'),"
                " (error) => parent.postMessage({failed: String(error)}, '*'));</script>",
                "text/html");
        });
        // An attachment named like a file the player has, and a plain file.
        server_.routes().Get("/adjunto", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"victima.txt\"");
            res.set_content("escrito por la página", "text/plain");
        });
        server_.routes().Get("/archivo.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("escrito por la página", "text/plain");
        });
        server_.start();
    }
    std::string game_site() const { return server_.origin("127.0.0.1"); }
    std::string other_site() const { return server_.origin("localhost"); }
    std::string game_site_host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  private:
    testing::HttpsServer server_;
};

// The shell as the launcher assembles it, with the game site on the loopback server and an
// opener that records instead of starting a browser.
class ShellFixture : public testing::ShellSuite<ShellFixture> {
  protected:
    static void SetUpTestSuite() {
        sites_ = new Sites();
        auto permissions = config::PermissionTable::create(sites_->game_site_host());
        ASSERT_TRUE(permissions.has_value());
        permissions_ = new config::PermissionTable(std::move(*permissions));
        commands_ = new app::CommandTable();
        app::add_launcher_commands(*commands_, {opened_.opener()});
        // A command of the tests only: sends numbered messages on a channel from its worker.
        // Another: answers with the value of its argument "valor", as the page sent it.
        commands_->add("eco_de_prueba", app::Runs::Inline, [](app::CommandContext& context) {
            auto value = context.args.value("valor");
            if (!value) return app::CommandResult(std::unexpected(value.error()));
            return app::CommandResult(**value);
        });
        commands_->add("canal_de_prueba", app::Runs::Task, [](app::CommandContext& context) {
            auto channel = context.args.channel("canal");
            if (!channel) return app::CommandResult(std::unexpected(channel.error()));
            for (int i = 0; i < 200; ++i)
                context.shell.send(*channel, Json(i));
            return app::CommandResult(Json(nullptr));
        });

        shell::ShellOptions options;
        options.identifier = "ar.kestrune.launcher.e2e";
        options.app_scheme = app::serve_app_request;
        options.authorize = [](std::string_view command, std::string_view label,
                               std::string_view origin) {
            if (command == "canal_de_prueba" || command == "eco_de_prueba") {
                return label == "launcher";
            }
            return permissions_->is_allowed(command, label, origin);
        };
        options.refusal_text = config::refusal_text;
        options.handle_call = [](shell::Shell& s, shell::Call call) {
            commands_->dispatch(s, std::move(call));
        };
        // Downloads go where the launcher sends them, and the test sees each one arrive.
        options.on_download =
            [launcher =
                 assembly::make_launcher_shell_options(*commands_, opened_.opener()).on_download](
                std::string_view address) {
                {
                    std::lock_guard lock(downloads_mutex_);
                    downloads_.emplace_back(address);
                }
                launcher(address);
            };
        options.extra_certificate_pem = testing::TestCertificate::get().pem();
        options.extra_certificate_hosts = {"127.0.0.1", "localhost"};
        auto created = GtkShell::create(std::move(options));
        ASSERT_TRUE(created.has_value()) << created.error();
        shell_ = created->release();
    }

    void open(std::string label, std::string address) {
        shell::WindowAttributes attributes;
        attributes.label = std::move(label);
        attributes.title = "prueba";
        attributes.address = std::move(address);
        auto created = open_window(std::move(attributes));
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    static inline Sites* sites_ = nullptr;
    static inline config::PermissionTable* permissions_ = nullptr;
    static inline app::CommandTable* commands_ = nullptr;
    static inline testing::OpenedAddresses opened_;
    static inline std::mutex downloads_mutex_;
    static inline std::vector<std::string> downloads_;

    static bool download_arrived(std::string_view prefix) {
        std::lock_guard lock(downloads_mutex_);
        return std::ranges::any_of(downloads_,
                                   [&](const std::string& d) { return d.starts_with(prefix); });
    }
};

TEST_F(ShellFixture, LauncherPageCallsCommandsListensAndGetsChannelMessagesInOrder) {
    run([&] {
        open("launcher", "kestrune://localhost/index.html");
        ASSERT_TRUE(wait_for_page("launcher", "kestrune://localhost/"));
        EXPECT_EQ(js("launcher", "return await __KESTRUNE__.invoke('version');"), "\"1.0.3\"");
        EXPECT_EQ(js("launcher", "return await __KESTRUNE__.invoke('leer_ajustes');"),
                  R"({"pantalla_completa":false,"minimizar_al_jugar":true})");
        // Errors reject with the command's text.
        EXPECT_EQ(js("launcher",
                     "try { await __KESTRUNE__.invoke('abrir_afuera', {url: "
                     "'mailto:a@b.c'}); } catch (e) { return e; }"),
                  "\"esa dirección no se abre\"");

        EXPECT_EQ(js("launcher",
                     "window.got = new Promise((r) => { window.resolveGot = r; });"
                     "await __KESTRUNE__.listen('precarga', (e) => resolveGot(e));"
                     "return 'listening';"),
                  "\"listening\"");
        shell_->emit("launcher", "otro", Json{{"x", 1}});
        shell_->emit("launcher", "precarga", Json{{"fase", "bajando"}, {"bajado", 5}});
        // The envelope carries the event, this listener's number and the payload as sent.
        Json envelope = Json::parse(js("launcher", "return await window.got;"), nullptr, false);
        EXPECT_EQ(envelope["event"], "precarga");
        EXPECT_TRUE(envelope["id"].is_number_unsigned());
        EXPECT_EQ(envelope["payload"].dump(), R"({"fase":"bajando","bajado":5})");

        // Three listeners of one event: the first spoils its payload and throws, and the others
        // still get the event, each with the payload as sent.
        EXPECT_EQ(js("launcher",
                     "window.seen = [];"
                     "window.three = new Promise((r) => { window.resolveThree = r; });"
                     "const note = (e) => { seen.push(e.payload.n);"
                     "  if (seen.length === 3) resolveThree(seen); };"
                     "await __KESTRUNE__.listen('tres', (e) => {"
                     "  e.payload.n = 'estropeado'; note(e); throw new Error('oyente roto'); });"
                     "await __KESTRUNE__.listen('tres', note);"
                     "await __KESTRUNE__.listen('tres', note);"
                     "return 'listening';"),
                  "\"listening\"");
        shell_->emit("launcher", "tres", Json{{"n", 3}});
        EXPECT_EQ(js("launcher", "return await window.three;"), R"(["estropeado",3,3])");

        EXPECT_EQ(js("launcher",
                     "const seen = []; const channel = new __KESTRUNE__.Channel();"
                     "channel.onmessage = (m) => seen.push(m);"
                     "await __KESTRUNE__.invoke('canal_de_prueba', {canal: channel});"
                     "await new Promise((r) => setTimeout(r, 0));"
                     "while (seen.length < 200) await new Promise((r) => setTimeout(r, 5));"
                     "return seen.every((m, i) => m === i) && seen.length;"),
                  "200");
    });
}

TEST_F(ShellFixture, GamePageGetsItsCommandsOnlyAndRefusedCallsDoNothing) {
    const std::string page = sites_->game_site() + "/juego.html?x=1#y";
    run([&] {
        open("juego-1", page);
        ASSERT_TRUE(wait_for_page("juego-1", sites_->game_site()));
        EXPECT_EQ(js("juego-1",
                     "return await __KESTRUNE__.invoke('abrir_afuera', {url: "
                     "'https://kestrune.ar/registro'});"),
                  "null");
        EXPECT_EQ(
            js("juego-1", "try { await __KESTRUNE__.invoke('version'); } catch (e) { return e; }"),
            "\"Command version not allowed by ACL\"");
        EXPECT_EQ(js("juego-1",
                     "try { await __KESTRUNE__.invoke('guardar_ajustes', {ajustes: "
                     "{pantalla_completa: true}}); } catch (e) { return e; }"),
                  "\"Command guardar_ajustes not allowed by ACL\"");
        EXPECT_EQ(js("juego-1",
                     "try { await __KESTRUNE__.listen('precarga', () => {}); } "
                     "catch (e) { return e; }"),
                  "\"Command listen not allowed by ACL\"");
    });
    auto path = app::settings::settings_file_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_FALSE(std::filesystem::exists(*path)) << "a refused save reached the command";
    auto calls = opened_.all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "https://kestrune.ar/registro"), calls.end());
}

TEST_F(ShellFixture, FramesAreJudgedByTheirOwnOrigin) {
    run([&] {
        // The game site's page embeds another site: the frame is refused.
        open("juego-1",
             sites_->game_site() + "/con-marco.html?src=" + sites_->other_site() + "/marco.html");
        ASSERT_TRUE(wait_for_page("juego-1", sites_->game_site()));
        EXPECT_EQ(js("juego-1", "return await window.fromFrame;"),
                  R"({"ok":false,"error":"Command abrir_afuera not allowed by ACL"})");
        // Another site's page embeds the game site: the frame is allowed.
        open("juego-2",
             sites_->other_site() + "/con-marco.html?src=" + sites_->game_site() + "/marco.html");
        ASSERT_TRUE(wait_for_page("juego-2", sites_->other_site()));
        EXPECT_EQ(js("juego-2", "return await window.fromFrame;"), R"({"ok":true,"value":null})");
    });
    auto calls = opened_.all();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "https://kestrune.ar/desde-marco"), 1);
}

// Any page may send the bridge's endpoint a body of any kind; the engine's UI process crashes when
// asked for the body of a request that holds a Blob, so no body is ever read: a call's arguments
// travel in its address.
TEST_F(ShellFixture, EveryKindOfBodyIsAnsweredAndNoneIsRead) {
    run([&] {
        open("launcher", "kestrune://localhost/index.html");
        ASSERT_TRUE(wait_for_page("launcher", "kestrune://localhost/"));
        const std::string answers = js("launcher", R"(
            const formWith = (value) => { const form = new FormData(); form.append('a', value); return form; };
            const kinds = {
              'string': () => '{"url":"https://kestrune.ar/cuerpo"}',
              'ArrayBuffer': () => new ArrayBuffer(8),
              'Uint8Array': () => new Uint8Array([123, 125]),
              'DataView': () => new DataView(new ArrayBuffer(4)),
              'empty Blob': () => new Blob([]),
              'Blob': () => new Blob(['{}'], {type: 'text/plain'}),
              'File': () => new File(['{}'], 'a.json'),
              'FormData': () => formWith('b'),
              'FormData with a Blob': () => formWith(new Blob(['x'])),
              'URLSearchParams': () => new URLSearchParams('a=b'),
              'ReadableStream': () => new ReadableStream({start(c) { c.enqueue(new Uint8Array([1])); c.close(); }}),
            };
            const out = {};
            for (const [name, body] of Object.entries(kinds)) {
              for (const command of ['version', 'abrir_afuera']) {
                try {
                  const response = await fetch('ipc://localhost/' + command,
                                               {method: 'POST', body: body(), duplex: 'half'});
                  out[name + ' ' + command] = await response.json();
                } catch (error) {
                  out[name + ' ' + command] = 'the page could not send it: ' + error.name;
                }
              }
            }
            return out;)");
        const auto parsed = Json::parse(answers, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << answers;
        const Json version = {{"ok", true}, {"value", "1.0.3"}};
        const Json no_arguments = {
            {"ok", false},
            {"error",
             "invalid args `url` for command `abrir_afuera`: command abrir_afuera expected a value "
             "for key url but the IPC call used a bytes payload"}};
        for (const auto& [name, answer] : parsed.items()) {
            SCOPED_TRACE(name);
            // WebKitGTK does not send a stream as a body; that is the page's failure to see.
            if (name.starts_with("ReadableStream") && answer.is_string()) continue;
            EXPECT_EQ(answer, name.ends_with("version") ? version : no_arguments);
        }
        EXPECT_EQ(parsed.size(), 22u);
        // Arguments past the bridge's limit are refused unread; an address far past it does not
        // even leave the page's process.
        EXPECT_EQ(js("launcher",
                     "const r = await fetch('ipc://localhost/version?j=' + 'a'.repeat(1048577),"
                     " {method: 'POST'}); return await r.json();"),
                  R"({"ok":false,"error":"the call's arguments are longer than 1048576 bytes"})");
        EXPECT_EQ(js("launcher",
                     "try { await fetch('ipc://localhost/version?j=' + 'a'.repeat(4 << 20),"
                     " {method: 'POST'}); return 'answered'; } catch (e) { return e.name; }"),
                  "\"TypeError\"");
        // Arguments in the address arrive exactly as the page sent them, whatever they hold.
        EXPECT_EQ(js("launcher",
                     "const valor = ['% %25 %zz # ? & = + \\\\ / \" \\' < > ` { } | ^ ~',"
                     " 'ñandú 🐉 \\u0001 \\t \\n \\u2028', 1e300, -0, null, true];"
                     "const eco = await __KESTRUNE__.invoke('eco_de_prueba', {valor});"
                     "return JSON.stringify(eco) === JSON.stringify(valor) ? 'igual' : eco;"),
                  "\"igual\"");
        // The shell goes on answering, with arguments in the address as the bridge sends them.
        EXPECT_EQ(js("launcher",
                     "return await __KESTRUNE__.invoke('abrir_afuera', "
                     "{url: 'https://kestrune.ar/después-de-los-cuerpos'});"),
                  "null");
    });
    EXPECT_TRUE(opened_.contains("https://kestrune.ar/despu%C3%A9s-de-los-cuerpos"));
    EXPECT_FALSE(opened_.contains("https://kestrune.ar/cuerpo"));
}

// What a download could touch: the names of the files in the player's home and downloads
// folders (the engine's own data and cache live in folders of their own there), and the contents
// of the files the test left in them.
std::map<std::string, std::string> files_of_the_player(const std::vector<std::string>& kept) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    for (const fs::path& folder :
         {fs::path(g_get_home_dir()), fs::path(downloads ? downloads : "")}) {
        std::error_code error;
        if (folder.empty()) continue;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.is_regular_file(error)) files[entry.path().string()] = "";
        }
    }
    for (const std::string& path : kept) {
        std::ifstream file(path, std::ios::binary);
        files[path] = std::string(std::istreambuf_iterator<char>(file), {});
    }
    return files;
}

// A page's download never writes, replaces or removes a file: the engine's download is cancelled
// before it has a destination; an http(s) address goes to the browser, a blob: or data: address
// nowhere.
TEST_F(ShellFixture, DownloadsNeverTouchThePlayersFiles) {
    namespace fs = std::filesystem;
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const fs::path downloads = special ? special : g_get_home_dir();
    fs::create_directories(downloads);
    std::vector<std::string> kept;
    for (const char* name : {"victima.txt", "notas.odt"}) {
        for (const fs::path& folder : {downloads, fs::path(g_get_home_dir())}) {
            std::ofstream(folder / name) << "del jugador";
            kept.push_back((folder / name).string());
        }
    }
    const auto before = files_of_the_player(kept);
    run([&] {
        open("descargas", sites_->game_site() + "/juego.html");
        ASSERT_TRUE(wait_for_page("descargas", sites_->game_site() + "/juego.html"));
        const struct {
            std::string_view name;
            std::string script;
            std::string arrives;  // the address that reaches the launcher
            bool opened_outside;
        } cases[] = {
            {"an attachment reached by a navigation", "location.href = '/adjunto';",
             sites_->game_site() + "/adjunto", true},
            {"a download attribute",
             "const a = document.createElement('a'); a.href = '/archivo.txt';"
             "a.download = 'notas.odt'; document.body.append(a); a.click();",
             sites_->game_site() + "/archivo.txt", true},
            {"a blob: download",
             "const a = document.createElement('a');"
             "a.href = URL.createObjectURL(new Blob(['escrito por la página']));"
             "a.download = 'victima.txt'; document.body.append(a); a.click();",
             "blob:", false},
            {"a data: download",
             "const a = document.createElement('a'); a.href = 'data:text/plain,escrito';"
             "a.download = 'victima.txt'; document.body.append(a); a.click();",
             "data:", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            js("descargas", c.script + " return true;");
            EXPECT_TRUE(testing::eventually([&] { return download_arrived(c.arrives); }));
            EXPECT_EQ(opened_.contains(c.arrives), c.opened_outside);
        }
        // The page stays where it was.
        EXPECT_TRUE(wait_for_page("descargas", sites_->game_site() + "/juego.html",
                                  testing::AddressMatch::Exact));
    });
    EXPECT_EQ(files_of_the_player(kept), before);
}

TEST_F(ShellFixture, CallsWithoutAnOriginAreRefused) {
    run([&] {
        open("launcher", "kestrune://localhost/index.html");
        ASSERT_TRUE(wait_for_page("launcher", "kestrune://localhost/"));
        // A no-cors request carries no Origin header: the host must not run it.
        EXPECT_EQ(js("launcher",
                     "await fetch('ipc://localhost/abrir_afuera?j=' + encodeURIComponent("
                     "JSON.stringify({url: 'https://kestrune.ar/sin-origen'})), {method: 'POST', "
                     "mode: 'no-cors'}).catch(() => {});"
                     "return await __KESTRUNE__.invoke('version');"),
                  "\"1.0.3\"");
    });
    auto calls = opened_.all();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "https://kestrune.ar/sin-origen"), 0);
}

TEST_F(ShellFixture, AWindowWithoutPromptsDismissesThePagesDialogs) {
    run([&] {
        shell::WindowAttributes attributes;
        attributes.label = "oculta";
        attributes.address = "kestrune://localhost/index.html";
        attributes.page_prompts = false;
        ASSERT_TRUE(open_window(std::move(attributes)).has_value());
        ASSERT_TRUE(wait_for_page("oculta", "kestrune://localhost/"));
        // Answered at once as dismissed: no dialog waits for a player who cannot see it.
        EXPECT_EQ(js("oculta", "alert('a'); return [confirm('b'), prompt('c', 'd')];"),
                  "[false,null]");
    });
}

// What `read` gives for the web view in the top-level window titled `title`, read on the main
// thread; `none` if there is no such window.
template <typename Value>
Value read_web_view(shell::Shell& shell, const std::string& title, Value none,
                    Value (*read)(WebKitWebView*)) {
    return shell::on_main(shell, [&](shell::Shell&) {
        Value value = none;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            GtkWindow* window = GTK_WINDOW(item->data);
            const char* name = gtk_window_get_title(window);
            if (name == nullptr || title != name) continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
            if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) value = read(WEBKIT_WEB_VIEW(child));
        }
        g_list_free(windows);
        return value;
    });
}

// The engine's zoom level of the web view in the window titled `title`; 0 if none.
double zoom_level(shell::Shell& shell, const std::string& title) {
    return read_web_view(shell, title, 0.0, webkit_web_view_get_zoom_level);
}

TEST_F(ShellFixture, TheLauncherPageKeepsItsZoom) {
    run([&] {
        shell::WindowAttributes attributes = app::launcher_window_attributes();
        attributes.title = "Sin zoom";
        attributes.address = "kestrune://localhost/index.html";
        ASSERT_TRUE(open_window(std::move(attributes)).has_value());
        ASSERT_TRUE(wait_for_page("launcher", "kestrune://localhost/"));
        const std::string window = testing::x_window("Sin zoom");
        ASSERT_FALSE(window.empty());
        ASSERT_EQ(zoom_level(*shell_, "Sin zoom"), 1.0);
        // CSS pixels across the window: a zoomed page has fewer.
        const std::string width = js("launcher", "return window.innerWidth;");
        // Each kind of input alone, so that a zoom in is never undone by a zoom out.
        const std::vector<std::string> inputs = {
            "key ctrl+plus ctrl+plus ctrl+equal ctrl+KP_Add",
            "keydown ctrl click 4 click 4 keyup ctrl",
            "key ctrl+0",
            "key ctrl+minus ctrl+minus ctrl+KP_Subtract",
            "keydown ctrl click 5 click 5 keyup ctrl",
        };
        for (const std::string& input : inputs) {
            SCOPED_TRACE(input);
            command_output("xdotool windowactivate --sync " + window + " mousemove --window " +
                           window + " 500 300 " + input);
            // Whatever the input did has reached the page once a later script has run.
            EXPECT_EQ(js("launcher",
                         "await new Promise((r) => setTimeout(r, 300));"
                         "return window.innerWidth;"),
                      width);
            EXPECT_EQ(zoom_level(*shell_, "Sin zoom"), 1.0);
        }
    });
}

// The launcher page is painted by the engine itself; any other window keeps the graphics
// processor (a game may need it for WebGL). The tests' display runs the engine without its
// DMA-BUF renderer, and then no window can use the graphics processor: this test runs in a copy
// of the test program with that renderer on (the next test).
TEST_F(ShellFixture, OnlyTheLauncherPageIsDrawnWithoutTheGraphicsProcessor) {
    if (std::getenv("KESTRUNE_E2E_DMABUF") == nullptr) GTEST_SKIP() << "run by the next test";
    run([&] {
        shell::WindowAttributes launcher = app::launcher_window_attributes();
        launcher.title = "Sin aceleracion";
        launcher.address = "kestrune://localhost/index.html";
        ASSERT_TRUE(open_window(std::move(launcher)).has_value());
        shell::WindowAttributes game;
        game.label = "juego-1";
        game.title = "Con aceleracion";
        game.address = "kestrune://localhost/index.html";
        ASSERT_TRUE(open_window(std::move(game)).has_value());
        ASSERT_TRUE(wait_for_page("launcher", "kestrune://localhost/"));
        ASSERT_TRUE(wait_for_page("juego-1", "kestrune://localhost/"));

        auto policy = [&](const std::string& title) {
            return read_web_view(
                *shell_, title, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND,
                +[](WebKitWebView* view) {
                    return webkit_settings_get_hardware_acceleration_policy(
                        webkit_web_view_get_settings(view));
                });
        };
        EXPECT_EQ(policy("Sin aceleracion"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        EXPECT_EQ(policy("Con aceleracion"), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    });
}

TEST(GraphicsProcessor, TheLauncherPageAloneGoesWithout) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string output = testing::command_output(
        "env -u WEBKIT_DISABLE_DMABUF_RENDERER KESTRUNE_E2E_DMABUF=1 timeout 120 '" + self +
        "' --gtest_filter=ShellFixture.OnlyTheLauncherPageIsDrawnWithoutTheGraphicsProcessor "
        "2>&1");
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST_F(ShellFixture, RealLauncherPageLoadsCleanlyAndShowsThePortalsData) {
    ASSERT_TRUE(testing::DevPortal::get().ready()) << "the development portal did not start";
    run([&] {
        shell::WindowAttributes attributes = app::launcher_window_attributes();
        // Recorded from the document's start, before the page's own script runs.
        attributes.initialization_script =
            "window.violations = []; document.addEventListener('securitypolicyviolation', "
            "(e) => window.violations.push(e.violatedDirective + ' ' + e.blockedURI));";
        auto created = open_window(std::move(attributes));
        ASSERT_TRUE(created.has_value()) << created.error();
        ASSERT_TRUE(wait_for_page("launcher", "kestrune://localhost"));

        // The start-up sequence ran against the real commands: worlds and news from the portal.
        EXPECT_EQ(
            js("launcher",
               "for (let i = 0; i < 400; i++) {"
               "  const rows = [...document.querySelectorAll('.mundo .cuantos')];"
               "  if (rows.every((r) => r.textContent.endsWith('conectados')) &&"
               "      document.querySelectorAll('#versiones .version').length === 6) break;"
               "  await new Promise((r) => setTimeout(r, 50));"
               "}"
               "return [...document.querySelectorAll('.mundo')].map((r) => r.className + ' ' +"
               "  r.querySelector('.cuantos').textContent.replace(/[0-9.]+/, 'N')).join(', ') +"
               "  ' / ' + document.querySelectorAll('#versiones .version').length;"),
            "\"mundo arriba N conectados, mundo arriba N conectados / 6\"");
        EXPECT_EQ(js("launcher",
                     "return document.getElementById('app-texto').textContent"
                     "  .startsWith('Kestrune 1.0.3 · ');"),
                  "true");
        EXPECT_EQ(js("launcher",
                     "await document.fonts.ready;"
                     "return document.fonts.check('700 22px Cinzel') &&"
                     "  document.fonts.check('14px Inter');"),
                  "true");
        EXPECT_EQ(js("launcher",
                     "const logo = document.querySelector('img.logo');"
                     "await logo.decode(); return [logo.naturalWidth, logo.naturalHeight];"),
                  "[520,535]");
        EXPECT_EQ(js("launcher", "return window.violations;"), "[]");
    });
    EXPECT_TRUE(testing::DevPortal::get().wait_for_log("GET /api/estado 200 \"KestrunePC/1.0.3\""));
    EXPECT_TRUE(
        testing::DevPortal::get().wait_for_log("GET /api/launcher 200 \"KestrunePC/1.0.3\""));
}

// --- The launcher program itself.

// The names of the navigation gate's folders in `folder`.
std::vector<std::string> gate_folders(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kestrune-gate-")) names.push_back(name);
    }
    return names;
}

TEST(LauncherProgram, OpensItsWindowAndExitsWithZeroWhenClosed) {
    ASSERT_TRUE(testing::DevPortal::get().ready()) << "the development portal did not start";
    // A temporary folder of its own, holding the gate folder of a launcher that crashed: a
    // process that has ended (this one's child, waited for).
    testing::TemporaryFolder temporary;
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    const auto stale = temporary.path() / ("kestrune-gate-" + std::to_string(ended) + "-Xy12ab");
    std::filesystem::create_directory(stale);
    std::ofstream(stale / "gate") << "socket";

    testing::LauncherProcess launcher({{"TMPDIR", temporary.path().string()}});
    ASSERT_GT(launcher.pid(), 0);

    // The window appears with the configured title and inner size.
    const std::string window = testing::x_window("Kestrune", launcher.pid());
    ASSERT_FALSE(window.empty()) << "no launcher window";
    EXPECT_EQ(gate_folders(temporary.path()).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    std::string info = command_output("xwininfo -id " + window);
    EXPECT_NE(info.find("Width: 1000"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 620"), std::string::npos) << info;

    // Closing it through the window manager ends the process with status 0.
    const auto status = launcher.close_and_wait(window);
    ASSERT_TRUE(status.has_value()) << "the launcher did not exit";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The stale folder was swept at start, and the launcher's own went with it.
    EXPECT_EQ(gate_folders(temporary.path()), std::vector<std::string>{});
}

// The namespace of `kind` (mnt, pid, ...) that `process` is in; "" once it has ended.
std::string namespace_of(pid_t process, const std::string& kind) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/ns/" + kind, error)
        .string();
}

// The pages run in the engine's sandbox: every web process has namespaces of its own and, of the
// launcher's temporary folder, sees only the navigation gate's folder. (That the pages reach the
// gate from there, every test of a page above shows: the gate refuses what it cannot ask.)
TEST(LauncherProgram, RunsItsPagesInTheEnginesSandbox) {
    testing::TemporaryFolder temporary;
    std::ofstream(temporary.path() / "del-jugador") << "privado";
    testing::LauncherProcess launcher({{"TMPDIR", temporary.path().string()}});
    ASSERT_GT(launcher.pid(), 0);
    const std::string window = testing::x_window("Kestrune", launcher.pid());
    ASSERT_FALSE(window.empty()) << "no launcher window";
    std::vector<pid_t> web;
    ASSERT_TRUE(testing::eventually([&] {
        web = launcher.web_processes();
        return !web.empty();
    })) << "no web process";

    // A user namespace only for a user without privileges: root's sandbox needs none.
    std::vector<std::string> kinds = {"mnt", "pid", "net", "uts"};
    if (geteuid() != 0) kinds.push_back("user");
    for (pid_t process : web) {
        for (const auto& kind : kinds) {
            const std::string own = namespace_of(process, kind);
            EXPECT_FALSE(own.empty()) << kind;
            EXPECT_NE(own, namespace_of(launcher.pid(), kind))
                << "web process " << process << " shares the launcher's " << kind;
        }
        // Its file system, seen from outside through its root.
        const auto seen = std::filesystem::path("/proc/" + std::to_string(process) + "/root") /
                          temporary.path().relative_path();
        EXPECT_FALSE(std::filesystem::exists(seen / "del-jugador"));
        if (std::error_code error; std::filesystem::is_directory(seen, error)) {
            EXPECT_EQ(gate_folders(seen), gate_folders(temporary.path()));
        } else {
            ADD_FAILURE() << "the web process sees no " << temporary.path();
        }
    }

    const auto status = launcher.close_and_wait(window);
    ASSERT_TRUE(status.has_value()) << "the launcher did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// An X server of its own, which a test can take away: Xvfb on the first free display number.
class XServer {
  public:
    XServer() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        // Xvfb writes its number here once it listens.
        const int told = fcntl(ends[1], F_DUPFD, 3);
        std::string told_fd = std::to_string(told);
        std::vector<std::string> arguments = {"Xvfb", "-displayfd", told_fd, "-nolisten",
                                              "tcp",  "-screen",    "0",     "1024x768x24"};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        ::close(told);
        ::close(ends[1]);
        std::string number;
        char c = 0;
        pollfd readable{ends[0], POLLIN, 0};
        while (poll(&readable, 1, static_cast<int>(testing::kE2eDeadline.count())) > 0 &&
               ::read(ends[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ends[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() { end(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }
    // Ends the server and waits for it to be gone.
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
    std::string display_;
};

bool still_runs(pid_t process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string stat;
    return std::getline(in, stat) && stat.substr(stat.rfind(')') + 1, 3) != " Z ";
}

// The launcher, with its gate's folder and its web processes, once its page has loaded.
struct RunningLauncher {
    testing::TemporaryFolder temporary;
    std::unique_ptr<testing::LauncherProcess> launcher;
    std::vector<pid_t> web;

    explicit RunningLauncher(std::map<std::string, std::string> environment = {}) {
        environment["TMPDIR"] = temporary.path().string();
        launcher = std::make_unique<testing::LauncherProcess>(environment);
    }
    // Waits for its window on `display` and its web processes.
    ::testing::AssertionResult started(const std::string& display) {
        const std::string find =
            "DISPLAY=" + display + " xdotool search --all --onlyvisible --pid " +
            std::to_string(launcher->pid()) + " --name '^Kestrune$' 2>/dev/null";
        if (!testing::eventually([&] { return !command_output(find).empty(); }))
            return ::testing::AssertionFailure() << "no launcher window";
        if (!testing::eventually([&] {
                web = launcher->web_processes();
                return !web.empty();
            }))
            return ::testing::AssertionFailure() << "no web process";
        if (gate_folders(temporary.path()).size() != 1)
            return ::testing::AssertionFailure() << "no navigation gate folder";
        return ::testing::AssertionSuccess();
    }
    // It ends by itself as closing it would: status 0, its gate's folder gone, and its web
    // processes ended with it.
    void expect_clean_end() {
        const auto status = launcher->wait();
        ASSERT_TRUE(status.has_value()) << "the launcher did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << (WIFEXITED(*status) ? "status " + std::to_string(WEXITSTATUS(*status))
                                   : "ended by signal " + std::to_string(WTERMSIG(*status)));
        EXPECT_EQ(gate_folders(temporary.path()), std::vector<std::string>{});
        EXPECT_TRUE(testing::eventually([&] { return std::ranges::none_of(web, still_runs); }))
            << "a web process outlived the launcher";
    }
};

// The end of a session (SIGHUP, SIGTERM from the session manager) and Ctrl+C.
TEST(LauncherProgram, EndsCleanlyOnTheSignalsThatEndASession) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        RunningLauncher running;
        ASSERT_TRUE(running.started(std::getenv("DISPLAY")));
        ASSERT_EQ(kill(running.launcher->pid(), signal), 0);
        running.expect_clean_end();
    }
}

// An X11 session's end takes the X server away under the launcher.
TEST(LauncherProgram, EndsCleanlyWhenItsDisplayIsLost) {
    XServer server;
    ASSERT_FALSE(server.display().empty()) << "no X server";
    RunningLauncher running({{"DISPLAY", server.display()}});
    ASSERT_TRUE(running.started(server.display()));
    server.end();
    running.expect_clean_end();
}

// The launcher ended by itself with a failure status, having said why on standard error.
void expect_failed_to_start(const std::optional<int>& status, const std::string& errors) {
    ASSERT_TRUE(status.has_value()) << "the launcher did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    std::ifstream in(errors);
    const std::string output{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(
        output.starts_with("no se pudo abrir Kestrune: cannot make the navigation gate's folder: "))
        << output;
}

// A temporary folder that does not exist leaves the navigation gate nowhere to live: the start
// fails after the display has opened, and the player is told in a dialog.
TEST(LauncherProgram, AFailureToStartIsShownInADialog) {
    testing::TemporaryFolder scratch;
    const std::string errors = (scratch.path() / "stderr.txt").string();
    testing::LauncherProcess launcher({{"TMPDIR", (scratch.path() / "no-existe").string()}},
                                      errors);
    ASSERT_GT(launcher.pid(), 0);
    const std::string dialog = testing::x_window("Kestrune", launcher.pid());
    ASSERT_FALSE(dialog.empty()) << "no dialog";
    EXPECT_NE(command_output("xprop -id " + dialog + " _NET_WM_WINDOW_TYPE")
                  .find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
    if (const char* folder = std::getenv("KESTRUNE_SCREENSHOTS")) {
        command_output("sleep 0.5; import -window " + dialog + " " + folder +
                       "/arranque-fallido-linux.png");
    }
    // Its one button, "Cerrar", has the focus.
    command_output("xdotool windowactivate --sync " + dialog + " key Return");
    expect_failed_to_start(launcher.wait(), errors);

    // For scripts: no window, the same line and status, and the program ends by itself.
    testing::LauncherProcess quiet(
        {{"TMPDIR", (scratch.path() / "no-existe").string()}, {"KESTRUNE_SIN_DIALOGO", "1"}},
        errors);
    expect_failed_to_start(quiet.wait(), errors);
}

TEST(LauncherProgram, FailsToStartWithoutADisplay) {
    std::string output = command_output("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                        std::string(KESTRUNE_EXECUTABLE) + " 2>&1; echo status=$?");
    EXPECT_NE(output.find("no se pudo abrir Kestrune: "), std::string::npos) << output;
    EXPECT_EQ(output.find("status=0"), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrune
