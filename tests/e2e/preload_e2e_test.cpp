// The game data preload end to end: the real launcher page and commands on the real shell, the
// devportal's preload page checking and downloading the game's data into the web profile, and
// the progress relayed to the launcher page. Runs inside tests/e2e/run-with-display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/launcher_commands.hpp"
#include "app/launcher_app.hpp"
#include "app/preload/preload.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "e2e/devportal_process.hpp"
#include "e2e/launcher_process.hpp"
#include "e2e/shell_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using shell::GtkShell;
using shell::Json;

constexpr auto kDeadline = 30s;
constexpr std::uint64_t kGameDataBytes = 8 * 1024 * 1024;  // the devportal's default
constexpr int kChunks = 8;

// A whole download may take longer than the shared deadline.
bool eventually(const std::function<bool()>& condition) {
    return testing::eventually(condition, kDeadline);
}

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
class PreloadFixture : public testing::ShellSuite<PreloadFixture> {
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
        shell::ShellOptions options = assembly::make_launcher_shell_options(*commands_);
        options.identifier = "ar.kestrune.launcher.e2e-precarga";
        auto created = GtkShell::create(std::move(options));
        ASSERT_TRUE(created.has_value()) << created.error();
        shell_ = created->release();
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

// --- The launcher program itself.

// A process, told apart from a later one with the same number by its start time.
struct Process {
    pid_t pid = 0;
    std::string start;
};

// The fields of /proc/PID/stat that follow the command name (which may hold spaces): the state
// first, the parent second, the start time 20th. None once the process is gone.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line) || line.rfind(')') == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    if (fields.size() < 20) return std::nullopt;
    return fields;
}

// Every process below `root`, however deep.
std::vector<Process> descendants(pid_t root) {
    struct Entry {
        Process process;
        pid_t parent = 0;
    };
    std::vector<Entry> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const pid_t pid = std::stoi(name);
        if (auto fields = stat_fields(pid))
            all.push_back({{pid, (*fields)[19]}, std::stoi((*fields)[1])});
    }
    std::vector<Process> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const Entry& entry : all) {
            if (entry.parent != parent) continue;
            parents.push_back(entry.process.pid);
            found.push_back(entry.process);
        }
    }
    return found;
}

// Gone, or a zombie (an orphan's parent here may never reap it), or its number taken by another.
bool ended(const Process& process) {
    const auto fields = stat_fields(process.pid);
    return !fields || (*fields)[0] == "Z" || (*fields)[19] != process.start;
}

// The launcher window's own listener ends the hidden preload window with it; the program must
// then end, although the preload page is in the middle of a download.
TEST(LauncherProgramPreload, ClosingTheLauncherDuringADownloadEndsTheProgram) {
    auto& portal = testing::DevPortal::get();
    ASSERT_TRUE(portal.ready()) << "the development portal did not start";
    // A profile with no game data: the preload at start has to download.
    char pattern[] = "/tmp/kestrune-e2e-perfil-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path profile = pattern;
    ASSERT_TRUE(portal.hold_chunks(true));
    // Whatever happens here, the tests after this one get their chunks.
    struct Cleanup {
        std::filesystem::path profile;
        ~Cleanup() {
            testing::DevPortal::get().hold_chunks(false);
            std::filesystem::remove_all(profile);
        }
    } cleanup{profile};

    std::optional<int> status;
    std::vector<Process> children;
    {
        testing::LauncherProcess launcher({{"XDG_DATA_HOME", profile / "data"},
                                           {"XDG_CACHE_HOME", profile / "cache"},
                                           {"XDG_CONFIG_HOME", profile / "config"}});
        ASSERT_GT(launcher.pid(), 0);
        const std::string window = testing::x_window("Kestrune", launcher.pid());
        ASSERT_FALSE(window.empty()) << "no launcher window";
        // Only the preload page asks for chunks: the hidden window is downloading, held there.
        ASSERT_TRUE(portal.wait_for_log("GET /datos/trozo-0000.bin - "));
        children = descendants(launcher.pid());
        status = launcher.close_and_wait(window);
    }
    // Released only now: the download could not have ended before the program did.
    EXPECT_TRUE(portal.hold_chunks(false));

    ASSERT_TRUE(status.has_value()) << "the launcher did not exit during the preload";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // Its web engine's processes (network, web pages) end with it.
    EXPECT_FALSE(children.empty());
    EXPECT_TRUE(eventually([&] { return std::ranges::all_of(children, ended); }))
        << std::ranges::count_if(children, [](const Process& p) { return !ended(p); }) << " of its "
        << children.size() << " processes left";
}

}  // namespace
}  // namespace kestrune
