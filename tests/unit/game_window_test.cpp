// The game window on the fake shell: `jugar` with the settings, the window counter and creation
// failures, the launcher's return when the last game window closes, `pantalla_completa`, and the
// navigation and title rules.
#include "app/game/game_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/commands/command_table.hpp"
#include "app/game/game_page_script.hpp"
#include "support/fake_shell.hpp"
#include "support/settings_root.hpp"

namespace kestrune::app::game {
namespace {

using shell::Json;
using shell::Navigation;
using testing::FakeShell;
using Operations = std::vector<std::string>;

// A settings folder of its own, so that the test decides what `jugar` reads.
class TemporarySettings {
  public:
    // With no value the file is removed, so that jugar falls back to the defaults and nothing
    // carries over from the previous row. A failed ASSERT leaves only this function, not the
    // calling test.
    void save(std::optional<settings::Ajustes> ajustes) {
        if (ajustes) {
            ASSERT_TRUE(settings::save_settings(*ajustes).has_value());
        } else {
            // Removing a file that does not exist is not an error, so the first row of a table may
            // ask for this too.
            std::filesystem::remove(root_.settings_file());
        }
    }

  private:
    testing::ScopedSettingsRoot root_;
};

// Stands in for the system browser. The address is recorded before the failure is returned, so a
// test can tell an attempt that failed from one never made. The opener points back at this object,
// which must therefore stay in place and outlive every command or window holding it.
struct Opened {
    std::vector<std::string> addresses;
    std::optional<std::string> failure;
    AddressOpener opener() {
        return [this](const std::string& address) -> std::expected<void, std::string> {
            addresses.push_back(address);
            if (failure) return std::unexpected(*failure);
            return {};
        };
    }
};

// Runs one command through the table, as the bridge would, and returns its answer.
shell::Answer run(FakeShell& shell, const CommandTable& table, std::string command,
                  std::string label = "launcher") {
    // The callback writes to this local by reference, so no task may still be running when the
    // function returns; the join below ensures that.
    std::optional<shell::Answer> answer;
    table.dispatch(shell, shell::Call{std::move(command), Json::object(), std::move(label), 1,
                                      "kestrune://localhost",
                                      [&answer](shell::Answer a) { answer = std::move(a); }});
    shell.join_tasks();
    EXPECT_TRUE(answer.has_value());
    // If no answer came, the expectation above has already failed the test, and this error keeps
    // the caller from reading an empty optional.
    return answer.value_or(std::unexpected(Json("no answer")));
}

// Registers jugar as a task and pantalla_completa inline, so run() has to join before it looks at
// the answer. The table holds an opener tied to the argument, which must live longer than the
// table.
CommandTable game_commands(Opened& opened) {
    CommandTable table;
    table.add("jugar", Runs::Task, jugar_command(opened.opener()));
    table.add("pantalla_completa", Runs::Inline, pantalla_completa);
    return table;
}

shell::WindowAttributes plain_window(std::string label) {
    shell::WindowAttributes attributes;
    attributes.label = std::move(label);
    return attributes;
}

// "juego-12" gives 12. The EXPECT reports a wrong prefix but does not stop, and std::stoull throws
// if no digits follow.
std::uint64_t number_of(const std::string& label) {
    EXPECT_TRUE(label.starts_with("juego-")) << label;
    return std::stoull(label.substr(6));
}

// The game window created last (the one with the highest number).
std::string newest_game_window(const FakeShell& shell) {
    // Labels are compared as numbers, because as text "juego-10" sorts before "juego-9". With no
    // game window the result is empty.
    std::string newest;
    for (const auto& [label, window] : shell.windows) {
        if (label.starts_with("juego-") && (newest.empty() || number_of(label) > number_of(newest)))
            newest = label;
    }
    return newest;
}

// Each row builds a fresh shell with the given windows and settings, runs jugar once, and checks
// the exact list of shell operations as well as the attributes of the new window.
TEST(Jugar, OpensANewNumberedWindowWithTheSettings) {
    TemporarySettings home;
    Opened opened;
    const CommandTable table = game_commands(opened);
    const struct {
        const char* name;
        std::optional<settings::Ajustes> ajustes;  // none: no settings file
        bool launcher;
        bool preload;
        bool fullscreen;
        // Needs both the setting and a launcher: the last row has the setting on but no window to
        // minimise, and jugar still succeeds.
        bool launcher_minimized;
    } cases[] = {
        {"defaults", std::nullopt, true, false, false, true},
        {"fullscreen, minimise", settings::Ajustes{true, true}, true, true, true, true},
        {"maximised, launcher stays", settings::Ajustes{false, false}, true, true, false, false},
        {"fullscreen, launcher stays", settings::Ajustes{true, false}, true, false, true, false},
        {"no launcher to minimise", settings::Ajustes{false, true}, false, false, false, false},
    };
    // Only the step from one row to the next can be checked. The first number depends on how many
    // windows the process has already opened in other tests.
    std::optional<std::uint64_t> previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home.save(c.ajustes);
        FakeShell shell;
        if (c.launcher) {
            ASSERT_TRUE(shell.create_window(plain_window("launcher")));
        }
        if (c.preload) {
            ASSERT_TRUE(shell.create_window(plain_window("precarga")));
        }
        // Drops the records of the windows created above, leaving only what jugar does.
        shell.operations.clear();

        EXPECT_EQ(run(shell, table, "jugar"), shell::Answer(Json(nullptr)));

        const std::string label = newest_game_window(shell);
        ASSERT_FALSE(label.empty());
        // One counter for the process: each window takes the next number.
        if (previous) {
            EXPECT_EQ(number_of(label), *previous + 1);
        }
        previous = number_of(label);

        // The order matters as well as the content: the preload window goes before the game window
        // is created, and the launcher is minimised last, once there is a game window to take its
        // place. The second row expects "destroy precarga", "create juego-N", "minimize launcher".
        Operations expected;
        if (c.preload) expected.push_back("destroy precarga");
        expected.push_back("create " + label);
        if (c.launcher_minimized) expected.push_back("minimize launcher");
        EXPECT_EQ(shell.operations, expected);
        EXPECT_FALSE(shell.has_window("precarga"));
        // The row without a launcher has to skip this, since at() throws for a missing label.
        if (c.launcher) {
            EXPECT_EQ(shell.windows.at("launcher").minimized, c.launcher_minimized);
        }

        const auto& game = shell.windows.at(label);
        const auto& a = game.attributes;
        EXPECT_EQ(a.address, "https://juego.kestrune.ar/");
        EXPECT_EQ(a.title, "Kestrune");
        EXPECT_EQ(a.inner_size, (shell::Size{1280, 800}));
        EXPECT_EQ(a.minimum_size, (shell::Size{960, 600}));
        EXPECT_EQ(a.fullscreen, c.fullscreen);
        // A game window opens either fullscreen or maximised, never both or neither. The inner
        // size above is still set in both cases.
        EXPECT_EQ(a.maximized, !c.fullscreen);
        EXPECT_TRUE(a.resizable && a.maximizable && a.visible && a.focused && a.on_taskbar);
        EXPECT_FALSE(a.centered);
        EXPECT_NE(a.initialization_script.find("version: '1.0.3'"), std::string::npos);
        EXPECT_NE(a.initialization_script.find("location.hostname !== 'juego.kestrune.ar'"),
                  std::string::npos);
        // A placeholder left in the script would mean the version was not filled in everywhere it
        // appears.
        EXPECT_EQ(a.initialization_script.find("__VERSION__"), std::string::npos);
        EXPECT_TRUE(a.on_navigation && a.on_title_changed);
        // Exactly one listener, so that closing the window triggers its follow-up once.
        EXPECT_EQ(game.destroyed_listeners.size(), 1u);
    }
}

TEST(Jugar, FailedCreationIsTheErrorAndUsesUpItsNumber) {
    TemporarySettings home;
    Opened opened;
    const CommandTable table = game_commands(opened);
    FakeShell shell;
    ASSERT_TRUE(shell.create_window(plain_window("launcher")));
    ASSERT_TRUE(shell.create_window(plain_window("precarga")));
    ASSERT_EQ(run(shell, table, "jugar"), shell::Answer(Json(nullptr)));
    const std::uint64_t first = number_of(newest_game_window(shell));
    (void)shell.unminimize("launcher");
    // The first jugar destroyed the preload window, so it is created again to show that it is also
    // removed when creation fails.
    ASSERT_TRUE(shell.create_window(plain_window("precarga")));

    // Predicts the label jugar will use next. If the first window was juego-5, then juego-6 is
    // made to fail, and the last call in this test must get juego-7.
    const std::string failing = "juego-" + std::to_string(first + 1);
    shell.creation_failures = {failing};
    shell.operations.clear();
    EXPECT_EQ(run(shell, table, "jugar"),
              shell::Answer(std::unexpected(Json("the window could not be created"))));
    // The preload window is gone all the same; nothing after the creation happened.
    EXPECT_EQ(shell.operations, (Operations{"destroy precarga", "create " + failing}));
    EXPECT_FALSE(shell.has_window("precarga"));
    // The launcher was restored by hand after the first jugar, so a minimised launcher here could
    // only come from the failed one. The player would otherwise be left with no window to return
    // to.
    EXPECT_FALSE(shell.windows.at("launcher").minimized);

    // A failing minimise is ignored.
    shell.operation_failures = {"minimize launcher"};
    EXPECT_EQ(run(shell, table, "jugar"), shell::Answer(Json(nullptr)));
    // Two past the first: the failed creation kept its number, and the next window did not reuse
    // it. The earlier creation failure is still set but names another label.
    EXPECT_EQ(newest_game_window(shell), "juego-" + std::to_string(first + 2));
}

TEST(Jugar, LauncherComesBackWhenTheLastGameWindowCloses) {
    TemporarySettings home;
    Opened opened;
    const CommandTable table = game_commands(opened);
    // Restoring takes all three steps in this order. They are asked for even when jugar never
    // minimised the launcher, as the third row shows.
    const Operations restored = {"unminimize launcher", "show launcher", "focus launcher"};
    const struct {
        const char* name;
        std::optional<settings::Ajustes> ajustes;
        // The row needs one entry in on_close for each of these windows, since the loop below
        // indexes that list by window.
        int game_windows;
        bool close_launcher_first;
        // Written as the fake shell records operations: the verb, then the label. A failing
        // operation is still recorded, so the last row can expect the full list although two of
        // its steps fail.
        std::set<std::string, std::less<>> failures;
        // What closing each game window, oldest first, does to the launcher.
        std::vector<Operations> on_close;
    } cases[] = {
        {"one game window", std::nullopt, 1, false, {}, {restored}},
        {"two game windows", std::nullopt, 2, false, {}, {{}, restored}},
        {"launcher not minimised by jugar",
         settings::Ajustes{false, false},
         1,
         false,
         {},
         {restored}},
        {"launcher closed first", std::nullopt, 1, true, {}, {{}}},
        {"each failure ignored",
         std::nullopt,
         1,
         false,
         {"unminimize launcher", "show launcher"},
         {restored}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home.save(c.ajustes);
        FakeShell shell;
        ASSERT_TRUE(shell.create_window(plain_window("launcher")));
        std::vector<std::string> games;
        for (int i = 0; i < c.game_windows; ++i) {
            ASSERT_EQ(run(shell, table, "jugar"), shell::Answer(Json(nullptr)));
            // Taken right after each jugar, which keeps the list in order of opening, oldest
            // first.
            games.push_back(newest_game_window(shell));
        }
        if (c.close_launcher_first) {
            (void)shell.destroy("launcher");
            // Lets the launcher's closing finish before any game window closes, so that the
            // records cleared below hold nothing of it.
            shell.pump();
        }
        // Set only after the windows are open, so that the failures affect the closing alone.
        shell.operation_failures = c.failures;
        for (std::size_t i = 0; i < games.size(); ++i) {
            shell.operations.clear();
            ASSERT_TRUE(shell.destroy(games[i]));
            shell.pump();
            // With two game windows, closing the first expects only its own "destroy" record;
            // closing the second expects that record followed by the three restoring steps.
            Operations expected = {"destroy " + games[i]};
            expected.insert(expected.end(), c.on_close[i].begin(), c.on_close[i].end());
            EXPECT_EQ(shell.operations, expected) << games[i];
        }
        // Skipped where the launcher no longer exists, as at() would throw, and where unminimize
        // was made to fail, which leaves it minimised.
        if (!c.close_launcher_first && c.failures.empty()) {
            EXPECT_FALSE(shell.windows.at("launcher").minimized);
        }
    }
}

// The target is the window whose label comes with the call, not an argument, so juego-8 must stay
// as it was while juego-7 toggles.
TEST(PantallaCompleta, TogglesTheCallingWindowAndReportsTheShellsFailures) {
    Opened opened;
    const CommandTable table = game_commands(opened);
    FakeShell shell;
    ASSERT_TRUE(shell.create_window(plain_window("juego-7")));
    ASSERT_TRUE(shell.create_window(plain_window("juego-8")));
    shell.operations.clear();

    EXPECT_EQ(run(shell, table, "pantalla_completa", "juego-7"), shell::Answer(Json(nullptr)));
    EXPECT_TRUE(shell.windows.at("juego-7").fullscreen);
    EXPECT_EQ(run(shell, table, "pantalla_completa", "juego-7"), shell::Answer(Json(nullptr)));
    EXPECT_FALSE(shell.windows.at("juego-7").fullscreen);
    // The second call reverses the first because the command asks the shell for the current state.
    // That query is not in the list: the fake shell records only changes.
    EXPECT_EQ(shell.operations, (Operations{"fullscreen juego-7", "unfullscreen juego-7"}));
    EXPECT_FALSE(shell.windows.at("juego-8").fullscreen);

    const struct {
        const char* name;
        const char* window;
        // An empty string matches no operation, so the first row fails only because the window
        // does not exist.
        const char* failure;
        const char* error;
    } failures[] = {
        {"no such window", "juego-9", "", "window not found"},
        {"query fails", "juego-8", "is_fullscreen juego-8", "the operation failed"},
        {"change fails", "juego-8", "fullscreen juego-8", "the operation failed"},
    };
    for (const auto& f : failures) {
        // Assigning replaces the previous row's failure, so each row runs with its own alone.
        // juego-8 never entered fullscreen, which is why the last row has to name "fullscreen" and
        // not "unfullscreen".
        shell.operation_failures = {f.failure};
        EXPECT_EQ(run(shell, table, "pantalla_completa", f.window),
                  shell::Answer(std::unexpected(Json(f.error))))
            << f.name;
    }
}

TEST(GameWindowRules, NavigationStaysOnTheGameSiteAndSendsTheRestOutside) {
    // 2120 characters on a host that is otherwise opened, as the forum row shows, so only the
    // length can explain the refusal. The string must outlive the table, which keeps a bare
    // pointer to it.
    const std::string long_path = "https://kestrune.ar/" + std::string(2100, 'a');
    const struct {
        const char* address;
        Navigation expected;
        const char* opened;  // "" when nothing is opened
    } cases[] = {
        {"https://juego.kestrune.ar/", Navigation::Allow, ""},
        {"https://juego.kestrune.ar:8443/mundo/2?sala=3#mapa", Navigation::Allow, ""},
        {"HTTPS://JUEGO.Kestrune.AR/x", Navigation::Allow, ""},
        {"https://jugador@juego.kestrune.ar/", Navigation::Allow, ""},
        {"about:blank", Navigation::Allow, ""},
        {"http://juego.kestrune.ar/", Navigation::Cancel, "http://juego.kestrune.ar/"},
        {"https://kestrune.ar/foro", Navigation::Cancel, "https://kestrune.ar/foro"},
        {"https://juego.kestrune.ar.example/", Navigation::Cancel,
         "https://juego.kestrune.ar.example/"},
        {"https://juego.kestrune.ar@otro.example/", Navigation::Cancel, ""},
        {"https://:clave@otro.example/", Navigation::Cancel, ""},
        {"mailto:soporte@kestrune.ar", Navigation::Cancel, ""},
        {"javascript:alert(1)", Navigation::Cancel, ""},
        {"data:text/html,<p>x", Navigation::Cancel, ""},
        {"about:blank#x", Navigation::Cancel, ""},
        {"about:srcdoc", Navigation::Cancel, ""},
        {"wss://juego.kestrune.ar/", Navigation::Cancel, ""},
        {"kestrune://localhost/index.html", Navigation::Cancel, ""},
        {"", Navigation::Cancel, ""},
        {"no es una dirección", Navigation::Cancel, ""},
        {long_path.c_str(), Navigation::Cancel, ""},
    };
    // The decision must not depend on the browser: every row gives the same answer, and makes the
    // same attempt, when the opener fails.
    for (bool opener_fails : {false, true}) {
        for (const auto& c : cases) {
            Opened opened;
            if (opener_fails) opened.failure = "no browser";
            EXPECT_EQ(navigation_rule(c.address, "juego.kestrune.ar", opened.opener()), c.expected)
                << c.address;
            // Testing the first character tells an empty string, meaning nothing is opened, from
            // an address that must be opened exactly once.
            const Operations expected = *c.opened ? Operations{c.opened} : Operations{};
            EXPECT_EQ(opened.addresses, expected) << c.address;
        }
    }

    // The window's rule is this one, on the compiled-in game site, with the command's opener.
    TemporarySettings home;
    Opened opened;
    FakeShell shell;
    auto attributes = game_window_attributes(shell, "juego-1", {}, opened.opener());
    EXPECT_EQ(attributes.on_navigation("https://juego.kestrune.ar/?x"), Navigation::Allow);
    EXPECT_EQ(attributes.on_navigation("https://kestrune.ar/"), Navigation::Cancel);
    // The rule called directly in the loop above opens the address before it returns. The window's
    // handler puts that off until the main thread's next turn, hence the pump before the last
    // check.
    EXPECT_TRUE(opened.addresses.empty()) << "opened once the engine's handler has returned";
    shell.pump();
    EXPECT_EQ(opened.addresses, (Operations{"https://kestrune.ar/"}));
}

TEST(GameWindowRules, TitleTakesTheFirst120CodePointsWithoutControlsOrTheProductName) {
    // Repeats a piece of text, not a byte: 120 times "é" is 240 bytes and 120 times the dragon is
    // 480, so a cut that counted bytes would fail those rows.
    auto times = [](std::string_view text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += text;
        return out;
    };
    // The rows fix the order of the steps: cut to 120 code points, drop controls and bidirectional
    // formatting, then use the product name if only white space or nothing is left. Thus 120
    // controls followed by "visible" give "Kestrune", because the cut removes the word before the
    // controls are dropped. Dropping an escape character leaves the "[31m" after it in place.
    const struct {
        const char* name;
        std::string title;
        std::string expected;
    } cases[] = {
        {"plain", "Kestrune · Mundo Ceniza", "Kestrune · Mundo Ceniza"},
        {"empty", "", "Kestrune"},
        {"spaces only", "     ", "Kestrune"},
        {"Unicode white space only", "\t\n\u00a0\u3000\u2028", "Kestrune"},
        {"zero-width space is not white space", "\u200b", "\u200b"},
        {"leading and trailing spaces kept", "  hola  ", "  hola  "},
        {"200 characters", times("a", 200), times("a", 120)},
        {"120 characters", times("a", 120), times("a", 120)},
        {"two-byte characters", times("é", 130), times("é", 120)},
        {"non-BMP characters", times("🐉", 125), times("🐉", 120)},
        {"cut after a non-BMP character", times("a", 119) + "🐉b", times("a", 119) + "🐉"},
        {"text after 120 spaces", times(" ", 120) + "x", "Kestrune"},
        {"ill-formed byte counts as a character", "\xff" + times("a", 130),
         "\xff" + times("a", 119)},
        // Controls and bidirectional formatting are dropped (after the cut): an escape sequence,
        // a line break, a right-to-left override and an isolate.
        {"controls dropped", "Mundo\x1b[31m\nCeniza\x7f", "Mundo[31mCeniza"},
        {"bidirectional formatting dropped", "factura\u202Etxt.exe\u2066x\u2069\u202C",
         "facturatxt.exex"},
        {"right-to-left marks kept", "\u200Fhola", "\u200Fhola"},
        {"only controls", "\x01\x02\u202E", "Kestrune"},
        {"controls count toward the 120", times("\x01", 120) + "visible", "Kestrune"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_title(c.title), c.expected) << c.name;

    // The window applies it on every title change.
    FakeShell shell;
    ASSERT_TRUE(shell.create_window(plain_window("juego-1")));
    // The handler finds its window by label in the shell, so one created beforehand with plain
    // attributes will do. The opener is left empty because nothing navigates here.
    auto attributes = game_window_attributes(shell, "juego-1", {}, {});
    attributes.on_title_changed(times("b", 200));
    EXPECT_EQ(shell.windows.at("juego-1").attributes.title, times("b", 120));
    attributes.on_title_changed(" ");
    EXPECT_EQ(shell.windows.at("juego-1").attributes.title, "Kestrune");
}

TEST(GamePageScript, IsTheSourceFileWithEveryPlaceholderFilled) {
    // Going up three times drops the file name, "unit" and "tests", which leaves the project's
    // root. If the compiler was given a relative path, the test must run from the directory that
    // path starts at.
    const auto source = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                        "src/app/game/game_page.js";
    std::ifstream file(source);
    ASSERT_TRUE(file) << source;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The template compiled into the program must equal the script file byte for byte, so the one
    // cannot change without the other.
    EXPECT_EQ(kGamePageScriptTemplate, text);

    // The apostrophe in the host shows that values are escaped for the JavaScript string they land
    // in: a'b.example becomes a\'b.example. Without that the quote would end the literal early and
    // break the script.
    const std::string script = game_page_script("1.0.3", "a'b.example");
    EXPECT_NE(script.find("location.hostname !== 'a\\'b.example'"), std::string::npos);
    EXPECT_NE(script.find("version: '1.0.3'"), std::string::npos);
    EXPECT_EQ(script.find("__VERSION__"), std::string::npos);
    EXPECT_EQ(script.find("__HOST__"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::app::game
