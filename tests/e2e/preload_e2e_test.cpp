// The game data preload end to end: the real launcher page and commands on the real shell, the
// devportal's preload page checking and downloading the game's data into the web profile, and
// the progress relayed to the launcher page. Runs inside tests/e2e/run-with-display.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/launcher_commands.hpp"
#include "app/launcher_app.hpp"
#include "app/preload/preload.hpp"
#include "app/shell_options.hpp"
#include "e2e/devportal_process.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using shell::GtkShell;
using shell::Json;

constexpr auto kDeadline = 30s;
constexpr std::uint64_t kGameDataBytes = 8 * 1024 * 1024;  // the devportal's default
constexpr int kChunks = 8;

// Records, from the document's start, every text of the game-data line and every "precarga"
// event the page receives (through a listener of its own beside the page's).
constexpr const char* kRecorder = R"js(
window.lineas = [];
window.eventos = [];
window.__KESTRUNE__.listen('precarga', (evento) => window.eventos.push(evento.payload));
document.addEventListener('DOMContentLoaded', () => {
  const texto = document.getElementById('parche-texto');
  const anotar = () => {
    if (window.lineas[window.lineas.length - 1] !== texto.textContent) {
      window.lineas.push(texto.textContent);
    }
  };
  anotar();
  new MutationObserver(anotar).observe(texto, {childList: true, characterData: true, subtree: true});
});
)js";

// How many chunks of the game's data the devportal has served so far.
int chunk_requests(const std::string& log) {
    int count = 0;
    for (std::size_t at = log.find("GET /datos/trozo-"); at != std::string::npos;
         at = log.find("GET /datos/trozo-", at + 1)) {
        ++count;
    }
    return count;
}

// The launcher as the program assembles it (its own web profile), in the dev build's origins.
class PreloadFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        commands_ = new app::CommandTable();
        app::add_launcher_commands(
            *commands_, {[](const std::string&) { return std::expected<void, std::string>(); }});
        // Until the launcher's table registers them itself.
        if (!commands_->contains("precarga")) {
            commands_->add("precarga", app::Runs::Task, app::precarga);
            commands_->add("precarga_avance", app::Runs::Inline, app::precarga_avance);
        }
        shell::GtkShellOptions options = app::make_shell_options(*commands_);
        options.identifier = "ar.kestrune.launcher.e2e-precarga";
        auto created = GtkShell::create(std::move(options));
        ASSERT_TRUE(created.has_value()) << created.error();
        shell_ = created->release();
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

    // Polls until `condition` holds or the deadline passes.
    static bool eventually(const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool has_preload_window() {
        return shell::on_main(*shell_, [](shell::Shell& s) { return s.has_window("precarga"); });
    }

    Json page_value(const std::string& expression) {
        return Json::parse(js("launcher", "return " + expression + ";"), nullptr, false);
    }

    // Waits for the game-data line's final text and for the preload window to be gone.
    void expect_preload_ends_well() {
        EXPECT_TRUE(eventually([&] {
            return js("launcher", "return window.lineas.includes('El juego está al día.');") ==
                   "true";
        })) << page_value("window.lineas").dump();
        EXPECT_TRUE(eventually([&] { return !has_preload_window(); }));
    }

    static inline GtkShell* shell_ = nullptr;
    static inline app::CommandTable* commands_ = nullptr;
};

// The reports in order: checking, then downloading with growing counts up to the total, then
// one "listo"; every payload has the four members.
void expect_report_stream(const Json& eventos, std::uint64_t downloaded) {
    ASSERT_TRUE(eventos.is_array() && !eventos.empty()) << eventos.dump();
    std::vector<std::string> phases;
    std::uint64_t bajado = 0;
    for (const Json& avance : eventos) {
        ASSERT_EQ(avance.size(), 4u) << avance.dump();
        const std::string fase = avance["fase"];
        if (phases.empty() || phases.back() != fase) phases.push_back(fase);
        if (fase == "bajando") {
            EXPECT_GE(avance["bajado"].get<std::uint64_t>(), bajado) << eventos.dump();
            bajado = avance["bajado"];
            EXPECT_EQ(avance["total"], downloaded);
        }
        EXPECT_TRUE(avance["error"].is_null());
    }
    const std::vector<std::string> expected =
        downloaded ? std::vector<std::string>{"verificando", "bajando", "listo"}
                   : std::vector<std::string>{"verificando", "listo"};
    EXPECT_EQ(phases, expected) << eventos.dump();
    EXPECT_EQ(eventos.back()["bajado"], downloaded);
    EXPECT_EQ(eventos.back()["total"], downloaded);
}

TEST_F(PreloadFixture, LauncherFollowsTheDownloadARepairDownloadsAgainAndDataStays) {
    auto& portal = testing::DevPortal::get();
    ASSERT_TRUE(portal.ready()) << "the development portal did not start";
    run([&] {
        // At start the page checks the data; this profile has none, so all of it comes down.
        int served = chunk_requests(portal.log());
        shell::WindowAttributes attributes = app::launcher_window_attributes();
        attributes.initialization_script = kRecorder;
        auto created = shell::on_main(*shell_, [&](shell::Shell& s) {
            auto made = s.create_window(std::move(attributes));
            if (made) app::install_setup_step(s);
            return made;
        });
        ASSERT_TRUE(created.has_value()) << created.error();

        expect_preload_ends_well();
        Json lineas = page_value("window.lineas");
        ASSERT_GE(lineas.size(), 3u) << lineas.dump();
        EXPECT_EQ(lineas.front(), "Comprobando los archivos del juego…");
        EXPECT_TRUE(lineas[lineas.size() - 2].get<std::string>().starts_with(
            "Actualizando el juego: 100 % · 8 de 8 MB"))
            << lineas.dump();
        EXPECT_EQ(lineas.back(), "El juego está al día.");
        expect_report_stream(page_value("window.eventos"), kGameDataBytes);
        EXPECT_TRUE(eventually([&] { return chunk_requests(portal.log()) - served == kChunks; }));

        // A repair from the settings dialog deletes the data and downloads every chunk again.
        served = chunk_requests(portal.log());
        ASSERT_EQ(js("launcher",
                     "window.lineas = []; window.eventos = [];"
                     "document.getElementById('reparar').click(); return true;"),
                  "true");
        expect_preload_ends_well();
        lineas = page_value("window.lineas");
        ASSERT_FALSE(lineas.empty());
        EXPECT_EQ(lineas.front(), "Borrando los datos del juego…");
        EXPECT_EQ(lineas.back(), "El juego está al día.");
        expect_report_stream(page_value("window.eventos"), kGameDataBytes);
        EXPECT_TRUE(eventually([&] { return chunk_requests(portal.log()) - served == kChunks; }));

        // The next start finds the data stored and whole: nothing is downloaded.
        served = chunk_requests(portal.log());
        ASSERT_EQ(js("launcher",
                     "window.antes = true; setTimeout(() => location.reload(), 0);"
                     "return true;"),
                  "true");
        EXPECT_TRUE(eventually([&] {
            return js("launcher",
                      "return !window.antes && window.lineas.includes('El juego está al día.');") ==
                   "true";
        }));
        EXPECT_TRUE(eventually([&] { return !has_preload_window(); }));
        expect_report_stream(page_value("window.eventos"), 0);
        EXPECT_EQ(chunk_requests(portal.log()) - served, 0);
    });
}

}  // namespace
}  // namespace kestrune
