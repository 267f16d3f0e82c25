// Command dispatch and argument decoding against the fake shell, and the launcher's own
// commands and start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/commands/command_table.hpp"
#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/launcher_app.hpp"
#include "support/fake_shell.hpp"
#include "support/gate.hpp"
#include "support/settings_root.hpp"

namespace kestrune::app {
namespace {

using shell::Json;
using testing::FakeShell;

// Collects answers, from any thread.
class Answers {
  public:
    // The returned callback holds a pointer to this object, so the Answers must outlive every call
    // still in flight. The emplace keeps the first answer under a name, while order_ gains an
    // entry per answer: a command that answered twice would show up in order() but not in get().
    std::move_only_function<void(shell::Answer)> slot(std::string name) {
        return [this, name = std::move(name)](shell::Answer answer) {
            std::lock_guard lock(mutex_);
            order_.push_back(name);
            answers_.emplace(name, std::move(answer));
        };
    }
    // Returns a copy made under the lock, or nullopt while no answer has arrived under that name.
    // Tests use the nullopt to show that a command is still running.
    std::optional<shell::Answer> get(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto answer = answers_.find(name);
        if (answer == answers_.end()) return std::nullopt;
        return answer->second;
    }
    std::vector<std::string> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

  private:
    // Mutable so that the const readers can lock it. It guards both containers below, which are
    // written from whichever thread delivers an answer.
    mutable std::mutex mutex_;
    std::map<std::string, shell::Answer> answers_;
    std::vector<std::string> order_;
};

// Builds a call as if it came from the window named by label, the launcher unless a test says
// otherwise. The payload is either JSON or raw bytes.
shell::Call call(std::string command, shell::Payload payload,
                 std::move_only_function<void(shell::Answer)> answer,
                 std::string label = "launcher") {
    return shell::Call{std::move(command),     std::move(payload), std::move(label), 1,
                       "kestrune://localhost", std::move(answer)};
}

// A settings folder of its own for each test that touches the settings file.
shell::WindowAttributes window(std::string label, bool visible = true) {
    // Sets just the two attributes these tests vary; the rest keep their defaults. Passing visible
    // as false gives the hidden window used for the preload.
    shell::WindowAttributes attributes;
    attributes.label = std::move(label);
    attributes.visible = visible;
    return attributes;
}

// Registers the launcher's commands with an opener that starts no browser: it notes the address
// when a list is given and reports success either way. The opener keeps the raw pointer, so the
// list must outlive the table.
CommandTable table_with_launcher_commands(std::vector<std::string>* opened = nullptr) {
    CommandTable table;
    add_launcher_commands(
        table, {[opened](const std::string& address) -> std::expected<void, std::string> {
            if (opened) opened->push_back(address);
            return {};
        }});
    return table;
}

// Sends each bad or odd payload through dispatch and compares the whole answer, error text
// included. The rows show that nothing is coerced (the string "true" is not a boolean), that an
// array counts as an object without the key, and that a command without arguments accepts
// anything, even bytes.
TEST(Commands, ArgumentDecodingErrors) {
    testing::ScopedSettingsRoot home;
    FakeShell shell;
    CommandTable table = table_with_launcher_commands();
    const struct {
        // Also the key under which the answer is collected, so it must be unique: with a repeated
        // name the second row would be compared with the first row's answer.
        const char* name;
        const char* command;
        shell::Payload payload;
        // A plain Json is a success and a Json wrapped in std::unexpected is a failure, so
        // comparing answers checks the outcome and the text at once.
        shell::Answer expected;
    } cases[] = {
        {"missing key", "precarga", Json::object(),
         std::unexpected(Json("invalid args `reparar` for command `precarga`: command precarga "
                              "missing required key reparar"))},
        {"string for a boolean", "precarga", Json{{"reparar", "true"}},
         std::unexpected(Json("invalid args `reparar` for command `precarga`: invalid type: "
                              "string \"true\", expected a boolean"))},
        {"null for a boolean", "precarga", Json{{"reparar", nullptr}},
         std::unexpected(Json("invalid args `reparar` for command `precarga`: invalid type: null, "
                              "expected a boolean"))},
        {"not an object", "precarga", Json::array({true}),
         std::unexpected(Json("invalid args `reparar` for command `precarga`: command precarga "
                              "missing required key reparar"))},
        {"bytes payload", "precarga", shell::Bytes{1, 2, 3},
         std::unexpected(Json("invalid args `reparar` for command `precarga`: command precarga "
                              "expected a value for key reparar but the IPC call used a bytes "
                              "payload"))},
        {"extra members ignored", "precarga", Json{{"reparar", true}, {"otra", 1}}, Json(nullptr)},
        {"no-argument command takes any object", "version", Json{{"x", 1}}, Json("1.0.3")},
        {"no-argument command takes bytes", "version", shell::Bytes{}, Json("1.0.3")},
        {"url missing", "abrir_afuera", Json::object(),
         std::unexpected(Json("invalid args `url` for command `abrir_afuera`: command abrir_afuera "
                              "missing required key url"))},
        {"ajustes missing", "guardar_ajustes", Json::object(),
         std::unexpected(Json("invalid args `ajustes` for command `guardar_ajustes`: command "
                              "guardar_ajustes missing required key ajustes"))},
        {"unknown command", "borrar_todo", Json::object(),
         std::unexpected(Json("Command borrar_todo not found"))},
    };
    Answers answers;
    for (const auto& c : cases)
        table.dispatch(shell, call(c.command, c.payload, answers.slot(c.name)));
    // Commands may run as tasks, so the answers are read only after these have finished. It also
    // keeps a late answer from reaching the Answers object after it is destroyed, since it is
    // declared after the shell and goes first.
    shell.join_tasks();
    for (const auto& c : cases) {
        auto answer = answers.get(c.name);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(*answer, c.expected) << c.name;
    }
    // ajustes null is a type error whose inner text comes from the settings decoder.
    table.dispatch(shell,
                   call("guardar_ajustes", Json{{"ajustes", nullptr}}, answers.slot("null")));
    // Read with neither a join nor a pump in between, so this command has to answer before
    // dispatch returns.
    auto null_answer = answers.get("null");
    ASSERT_TRUE(null_answer && !null_answer->has_value());
    // Only the wrapper's part of the message is compared, so the settings decoder can change its
    // wording without touching this test.
    EXPECT_TRUE(null_answer->error().get<std::string>().starts_with(
        "invalid args `ajustes` for command `guardar_ajustes`: "));
    // Neither rejected guardar_ajustes call may leave a file behind: arguments have to be decoded
    // in full before anything is written.
    EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
}

TEST(Commands, InlineCommandsAnswerBeforeDispatchReturnsInOrder) {
    FakeShell shell;
    CommandTable table;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) {
        // Each handler takes its own copy of i, because the loop variable is gone by the time it
        // runs, but shares ran, which records the order of execution.
        table.add("c" + std::to_string(i), Runs::Inline,
                  [&ran, i](CommandContext&) -> CommandResult {
                      ran.push_back(i);
                      return Json(i);
                  });
    }
    Answers answers;
    // The order differs from that of registration (0, 1, 2), so a table that ran its commands in
    // its own order would fail the checks below.
    for (int i : {2, 0, 1}) {
        std::string name = "c" + std::to_string(i);
        table.dispatch(shell, call(name, Json::object(), answers.slot(name)));
        EXPECT_TRUE(answers.get(name).has_value()) << "inline answered later";
    }
    // One list is written by the handlers and the other by the answer callbacks. Both must follow
    // the dispatch order, so running in order but answering out of order also fails.
    EXPECT_EQ(ran, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(answers.order(), (std::vector<std::string>{"c2", "c0", "c1"}));
}

TEST(Commands, TasksInFlightAnswerIndependently) {
    FakeShell shell;
    CommandTable table;
    testing::Gate release_slow;
    // Holds its task until the test opens the gate, which fixes the order of the two answers
    // without relying on timing. The wait is given a limit of 30 seconds.
    table.add("lento", Runs::Task, [&](CommandContext&) -> CommandResult {
        release_slow.wait(std::chrono::seconds(30));
        return Json("lento");
    });
    table.add("rapido", Runs::Task, [](CommandContext& context) -> CommandResult {
        // A task may use window operations through the main thread while another task waits.
        bool has_launcher =
            shell::on_main(context.shell, [](shell::Shell& s) { return s.has_window("launcher"); });
        // No launcher window exists in this test, and the value is not checked. What counts is
        // that the round trip through the main thread completes.
        return Json(has_launcher);
    });
    Answers answers;
    table.dispatch(shell, call("lento", Json::object(), answers.slot("lento")));
    table.dispatch(shell, call("rapido", Json::object(), answers.slot("rapido")));
    // This thread plays the main thread, so it has to pump for the on_main call in "rapido" to
    // run. Joining here instead would wait for "lento", whose gate is still closed.
    ASSERT_TRUE(shell.pump_until([&] { return answers.get("rapido").has_value(); }));
    EXPECT_FALSE(answers.get("lento").has_value());
    release_slow.open();
    shell.join_tasks();
    EXPECT_EQ(answers.order(), (std::vector<std::string>{"rapido", "lento"}));
    EXPECT_EQ(*answers.get("lento"), shell::Answer(Json("lento")));
}

TEST(Commands, LauncherCommands) {
    testing::ScopedSettingsRoot home;
    FakeShell shell;
    std::vector<std::string> opened;
    CommandTable table = table_with_launcher_commands(&opened);
    Answers answers;
    int calls = 0;
    // The counter makes each name unique: the two leer_ajustes calls become "leer_ajustes #2" and
    // "leer_ajustes #4". Under one shared name the second would read back the first answer, as it
    // was before saving. The result is dereferenced unchecked, so a command used here must have
    // answered by the end of the pump.
    auto run = [&](std::string command, Json args) {
        std::string name = command + " #" + std::to_string(++calls);
        table.dispatch(shell, call(command, std::move(args), answers.slot(name)));
        shell.pump();
        return *answers.get(name);
    };

    EXPECT_EQ(run("version", Json::object()), shell::Answer(Json("1.0.3")));
    // Comparing the dumped text rather than the parsed value fixes the order of the members too.
    // With no file saved yet, these are the defaults.
    EXPECT_EQ(run("leer_ajustes", Json::object())->dump(),
              R"({"pantalla_completa":false,"minimizar_al_jugar":true})");
    // Leaves out minimizar_al_jugar, which a partial object may do; the next read still shows it
    // as true.
    EXPECT_EQ(run("guardar_ajustes", Json{{"ajustes", {{"pantalla_completa", true}}}}),
              shell::Answer(Json(nullptr)));
    EXPECT_EQ(run("leer_ajustes", Json::object())->dump(),
              R"({"pantalla_completa":true,"minimizar_al_jugar":true})");

    EXPECT_EQ(run("abrir_afuera", Json{{"url", "HTTPS://KESTRUNE.AR"}}),
              shell::Answer(Json(nullptr)));
    EXPECT_EQ(run("abrir_afuera", Json{{"url", "file:///etc/passwd"}}),
              shell::Answer(std::unexpected(Json("esa dirección no se abre"))));
    // The opener received the normalised address, with scheme and host in lower case and a final
    // slash, and it never saw the refused file address.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://kestrune.ar/"}));

    // cancelar_precarga: nothing to do without a preload window, then destroys it.
    EXPECT_EQ(run("cancelar_precarga", Json::object()), shell::Answer(Json(nullptr)));
    ASSERT_TRUE(shell.create_window(window("precarga", false)));
    EXPECT_EQ(run("cancelar_precarga", Json::object()), shell::Answer(Json(nullptr)));
    EXPECT_FALSE(shell.has_window("precarga"));
}

TEST(Startup, LauncherWindowAndSetupStep) {
    FakeShell shell;
    ASSERT_EQ(start_launcher(shell), 0);
    // A reference into the shell's window map, valid only until the launcher is destroyed below.
    // The attribute checks therefore come first.
    const auto& launcher = shell.windows.at("launcher").attributes;
    EXPECT_EQ(launcher.title, "Kestrune");
    EXPECT_EQ(launcher.inner_size, (shell::Size{1000, 620}));
    EXPECT_FALSE(launcher.resizable);
    EXPECT_FALSE(launcher.maximizable);
    EXPECT_TRUE(launcher.centered && launcher.visible && launcher.focused && launcher.on_taskbar);
    EXPECT_EQ(launcher.address, std::string(config::kAppOrigin) + "/index.html");

    // Closing the launcher takes the preload window with it; game windows stay.
    ASSERT_TRUE(shell.create_window(window("precarga", false)));
    ASSERT_TRUE(shell.create_window(window("juego-1")));
    ASSERT_TRUE(shell.destroy("launcher"));
    // The preload window is checked only after a pump, which gives work queued by the closing its
    // turn on the main thread.
    shell.pump();
    EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"juego-1"}));
}

// Only a copy the system's package manager installed tells its page who updates it.
TEST(Startup, ThePackageManagerIsNamedToThePageOfAPackagedCopy) {
    using update::InstallerKind;
    EXPECT_EQ(launcher_window_attributes().initialization_script, "");  // this test program
    const std::pair<InstallerKind, std::string_view> cases[] = {
        {InstallerKind::Deb, R"("apt")"},
        {InstallerKind::Rpm, R"("el gestor de paquetes del sistema")"},
        {InstallerKind::AppImage, ""},
        {InstallerKind::Nsis, ""},
        {InstallerKind::Unknown, ""},
    };
    for (const auto& [kind, named] : cases) {
        const std::string script = launcher_window_attributes(kind).initialization_script;
        // An empty name stands for "no script at all", not for a script with an empty value, so
        // the page can tell the cases apart by whether the property exists.
        EXPECT_EQ(script.empty(), named.empty()) << update::kind_name(kind);
        if (!named.empty()) {
            // The name already carries its double quotes, being a JavaScript literal: Deb ends in
            // {value: "apt"}). A property defined this way, without further flags, cannot be
            // reassigned or deleted by the page.
            EXPECT_EQ(script,
                      "Object.defineProperty(window, '__KESTRUNE_GESTOR_DE_PAQUETES__', "
                      "{value: " +
                          std::string(named) + "});");
        }
    }
}

TEST(Startup, FailedLauncherWindowIsReported) {
    FakeShell shell;
    // The fake shell refuses to create windows with the labels listed here, so it must be set
    // before the launcher starts.
    shell.creation_failures.push_back("launcher");
    ::testing::internal::CaptureStderr();
    EXPECT_NE(start_launcher(shell), 0);
    // The text after the colon is the shell's own error, passed on unchanged; start_launcher adds
    // the prefix and the line break.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "no se pudo abrir Kestrune: the window could not be created\n");
}

}  // namespace
}  // namespace kestrune::app
