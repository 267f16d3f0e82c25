// The preload commands against the fake shell: the hidden window's branches, the report's
// decoding and relay, and which window a final report ends.
#include "app/preload/preload.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <optional>

#include "app/commands/command_table.hpp"
#include "app/config/config.hpp"
#include "app/preload/avance.hpp"
#include "support/fake_shell.hpp"

namespace kestrune::app {
namespace {

using shell::Json;
using testing::FakeShell;

const std::string kPage = std::string(config::kGameSiteOrigin) + "/precarga.html";

// The way each command runs matters to the tests: `precarga` works in a spawned task, so its
// answer may come later, while `precarga_avance` runs inline and has answered by the time dispatch
// returns.
CommandTable preload_commands() {
    CommandTable table;
    table.add("precarga", Runs::Task, precarga);
    table.add("precarga_avance", Runs::Inline, precarga_avance);
    return table;
}

// Dispatches one call from the window `label` and hands back its answer once there is one.
class Caller {
  public:
    // Calls come from the launcher page, so the launcher window is open unless a test closes it.
    explicit Caller(FakeShell& shell) : shell_(shell) {
        // A launcher window that the test opened itself is kept. A test that wants none has to
        // destroy it after building the Caller, because this constructor would open it again.
        if (shell.has_window("launcher")) return;
        shell::WindowAttributes launcher;
        launcher.label = "launcher";
        // EXPECT and not ASSERT, since the latter contains a return statement that a constructor
        // does not allow.
        EXPECT_TRUE(shell.create_window(std::move(launcher)));
    }

    void send(const std::string& command, shell::Payload payload, std::string label) {
        // Forgets the operations recorded so far, including the windows that the test itself
        // opened or destroyed, so later checks see only what this call does. The relayed events
        // are not cleared.
        shell_.get().operations.clear();
        answer_.reset();
        // The callback keeps `this` and may run on a task's thread. The Caller must therefore
        // outlive the tasks of its calls, and the answer is stored under the lock.
        table_.dispatch(shell_, shell::Call{command, std::move(payload), std::move(label), 7,
                                            "https://origen", [this](shell::Answer answer) {
                                                std::lock_guard lock(mutex_);
                                                answer_ = std::move(answer);
                                            }});
    }
    // Returns a copy made under the lock, and nothing while the call is unanswered, so a test may
    // ask while tasks are still running.
    std::optional<shell::Answer> answer() const {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    // Sends and waits for the answer and for every task the call started.
    shell::Answer run(const std::string& command, shell::Payload payload,
                      std::string label = "launcher") {
        send(command, std::move(payload), std::move(label));
        shell_.get().join_tasks();
        auto got = answer();
        // A call that was never answered becomes an error with its own text, so it fails the
        // caller's comparison instead of going unnoticed.
        return got ? *got : std::unexpected(Json("no answer"));
    }

  private:
    std::reference_wrapper<FakeShell> shell_;
    CommandTable table_ = preload_commands();
    // Mutable so that answer(), which is const, can lock it.
    mutable std::mutex mutex_;
    std::optional<shell::Answer> answer_;
};

// Opens the window directly through the shell and not with the command, which lets a test begin
// with a preload already running at an address of its choice.
void open_preload_window(FakeShell& shell, std::string address) {
    shell::WindowAttributes attributes;
    attributes.label = "precarga";
    attributes.visible = false;
    attributes.address = std::move(address);
    ASSERT_TRUE(shell.create_window(std::move(attributes)));
}

// Builds the complete error for a bad `avance` argument, so the cases need to spell out only the
// part that differs.
shell::Answer invalid(const std::string& inner) {
    return std::unexpected(Json("invalid args `avance` for command `precarga_avance`: " + inner));
}

TEST(PreloadWindow, OpensHiddenOnThePreloadPage) {
    FakeShell shell;
    Caller caller(shell);
    // A null value is the command's success answer; errors come as the unexpected side of the same
    // type.
    ASSERT_EQ(caller.run("precarga", Json{{"reparar", false}}), shell::Answer(Json(nullptr)));
    const auto& window = shell.windows.at("precarga");
    const auto& attributes = window.attributes;
    EXPECT_EQ(attributes.address, kPage);
    EXPECT_EQ(attributes.title, "Kestrune");
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(attributes.visible || attributes.focused || attributes.on_taskbar);
    // Compared with a default set of attributes, which shows that the command asks for no size of
    // its own.
    EXPECT_EQ(attributes.inner_size, shell::WindowAttributes{}.inner_size);
    EXPECT_TRUE(attributes.initialization_script.empty());
    EXPECT_FALSE(attributes.on_title_changed);
    // Asserted before the calls below, since calling an empty function object would throw. The two
    // calls then show that the window really carries the page check: a fragment passes, a query
    // does not.
    ASSERT_TRUE(attributes.on_navigation);
    EXPECT_EQ(attributes.on_navigation(kPage + "#x"), shell::Navigation::Allow);
    EXPECT_EQ(attributes.on_navigation(kPage + "?x"), shell::Navigation::Cancel);
    // The list is compared whole, so showing or focusing the window as a further recorded
    // operation would fail here.
    EXPECT_EQ(shell.operations, (std::vector<std::string>{"create precarga"}));
}

// A call still on its way when the launcher window closes opens nothing: the launcher's own
// listener has already ended the preload, and an unseen window would keep the program running.
TEST(PreloadWindow, NothingOpensOnceTheLauncherHasClosed) {
    FakeShell shell;
    Caller caller(shell);
    // Comes after the Caller is built, because its constructor makes sure that a launcher window
    // exists.
    ASSERT_TRUE(shell.destroy("launcher"));
    for (bool reparar : {false, true}) {
        // The late call is answered with success and not with an error, for an ordinary start and
        // for a repair alike.
        EXPECT_EQ(caller.run("precarga", Json{{"reparar", reparar}}), shell::Answer(Json(nullptr)));
        EXPECT_FALSE(shell.has_window("precarga"));
        EXPECT_TRUE(shell.operations.empty());
    }
}

TEST(PreloadWindow, NavigationStaysOnThePreloadPage) {
    // The origin in capitals must still be accepted, since scheme and host ignore case. The path
    // does not, which is why /Precarga.html is among the cancelled cases.
    std::string shouted(config::kGameSiteOrigin);
    for (char& c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string address;
        shell::Navigation expected;
    } cases[] = {
        {kPage, shell::Navigation::Allow},
        {kPage + "#reparar", shell::Navigation::Allow},
        {kPage + "#", shell::Navigation::Allow},
        {shouted + "/precarga.html#otra", shell::Navigation::Allow},
        {std::string(config::kGameSiteOrigin) + "/datos/../precarga.html",
         shell::Navigation::Allow},
        {kPage + "?reparar", shell::Navigation::Cancel},
        {kPage + "?", shell::Navigation::Cancel},
        {kPage + "/", shell::Navigation::Cancel},
        {std::string(config::kGameSiteOrigin) + "/Precarga.html", shell::Navigation::Cancel},
        {std::string(config::kGameSiteOrigin) + "/", shell::Navigation::Cancel},
        {"https://otro.example/precarga.html", shell::Navigation::Cancel},
        {"https://usuario@" + kPage.substr(8), shell::Navigation::Cancel},
        {"http://" + kPage.substr(8), shell::Navigation::Cancel},
        {"about:blank", shell::Navigation::Cancel},
        {"javascript:alert(1)", shell::Navigation::Cancel},
        {"precarga.html", shell::Navigation::Cancel},
        {"", shell::Navigation::Cancel},
    };
    // An address that is relative, empty or of another scheme must simply be cancelled; the check
    // gives an answer for text that is no web address at all.
    for (const auto& c : cases)
        EXPECT_EQ(preload_navigation(c.address), c.expected) << c.address;
}

TEST(Precarga, Branches) {
    // What the cases show together: without `reparar` a running window is left untouched, and with
    // it the window is replaced, even if it is a repair already. A failed creation after the old
    // window was destroyed leaves none, and a missing flag is refused before any window is
    // touched.
    const struct {
        const char* name;
        std::optional<std::string> running;  // address of a preload window already open
        bool fail_creation;
        Json args;
        shell::Answer expected;
        std::vector<std::string> operations;
        std::optional<std::string> address_after;  // nothing: no preload window afterwards
    } cases[] = {
        {"opens",
         std::nullopt,
         false,
         Json{{"reparar", false}},
         Json(nullptr),
         {"create precarga"},
         kPage},
        {"opens a repair",
         std::nullopt,
         false,
         Json{{"reparar", true}},
         Json(nullptr),
         {"create precarga"},
         kPage + "#reparar"},
        {"leaves a running preload alone",
         kPage,
         false,
         Json{{"reparar", false}},
         Json(nullptr),
         {},
         kPage},
        {"replaces a running preload, once it is gone",
         kPage,
         false,
         Json{{"reparar", true}},
         Json(nullptr),
         {"destroy precarga", "old window gone", "create precarga"},
         kPage + "#reparar"},
        {"replaces a running repair too",
         kPage + "#reparar",
         false,
         Json{{"reparar", true}},
         Json(nullptr),
         {"destroy precarga", "old window gone", "create precarga"},
         kPage + "#reparar"},
        {"creation fails",
         std::nullopt,
         true,
         Json{{"reparar", false}},
         std::unexpected(Json("the window could not be created")),
         {"create precarga"},
         std::nullopt},
        {"repair whose creation fails",
         kPage,
         true,
         Json{{"reparar", true}},
         std::unexpected(Json("the window could not be created")),
         {"destroy precarga", "old window gone", "create precarga"},
         std::nullopt},
        {"no flag",
         std::nullopt,
         false,
         Json::object(),
         std::unexpected(Json("invalid args `reparar` for command `precarga`: command precarga "
                              "missing required key reparar")),
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell shell;
        if (c.running) {
            open_preload_window(shell, *c.running);
            // The listener writes its own entry into the operations, which makes the order
            // visible: the new window may be created only after the old one has really gone, not
            // as soon as its end was requested.
            ASSERT_TRUE(shell.on_window_destroyed(
                "precarga", [&shell] { shell.operations.push_back("old window gone"); }));
        }
        // Set only after the running window has been opened, since that has the same label and
        // would fail too. The launcher window, created next, has another label and is not
        // affected.
        if (c.fail_creation) shell.creation_failures.push_back("precarga");
        Caller caller(shell);
        EXPECT_EQ(caller.run("precarga", c.args), c.expected);
        // The operations made while preparing the case are not in this list, because the Caller
        // clears them as it sends.
        EXPECT_EQ(shell.operations, c.operations);
        if (c.address_after) {
            ASSERT_TRUE(shell.has_window("precarga"));
            EXPECT_EQ(shell.windows.at("precarga").attributes.address, *c.address_after);
        } else {
            EXPECT_FALSE(shell.has_window("precarga"));
        }
        // Opening or replacing the window sends no event; events come from the page's reports.
        EXPECT_TRUE(shell.events().empty());
    }
}

TEST(PrecargaAvance, DecodesAndRelaysTheReport) {
    // Keys may come in any order, and unknown ones are dropped. A list is accepted in place of an
    // object if it has 3 or 4 elements. The amounts are not compared with each other, so 9 of 3 is
    // relayed as it stands. The largest one accepted is 18446744073709551615, or 2^64 - 1; one
    // more no longer fits an integer, is parsed as a floating point number and is refused for that
    // type.
    const struct {
        const char* avance;  // JSON text, as the page sends it
        shell::Answer expected;
        const char* relayed;  // the event's payload, or nothing
    } cases[] = {
        {R"({"fase":"bajando","bajado":0,"total":0})", Json(nullptr),
         R"({"fase":"bajando","bajado":0,"total":0,"error":null})"},
        {R"({"total":3,"otro":[1],"error":null,"bajado":9,"fase":"verificando"})", Json(nullptr),
         R"({"fase":"verificando","bajado":9,"total":3,"error":null})"},
        {R"({"fase":"error","bajado":1,"total":2,"error":"sin red"})", Json(nullptr),
         R"({"fase":"error","bajado":1,"total":2,"error":"sin red"})"},
        {R"({"fase":"listo","bajado":18446744073709551615,"total":-0})", Json(nullptr),
         R"({"fase":"listo","bajado":18446744073709551615,"total":0,"error":null})"},
        {R"(["bajando",5,10])", Json(nullptr),
         R"({"fase":"bajando","bajado":5,"total":10,"error":null})"},
        {R"(["error",5,10,"x"])", Json(nullptr),
         R"({"fase":"error","bajado":5,"total":10,"error":"x"})"},
        {R"(["listo",5,10,null])", Json(nullptr),
         R"({"fase":"listo","bajado":5,"total":10,"error":null})"},
        {R"({"fase":"Listo","bajado":0,"total":0})",
         invalid("unknown variant \"Listo\", expected one of `verificando`, `bajando`, `listo`, "
                 "`error`"),
         nullptr},
        {R"({"fase":"terminado","bajado":0,"total":0})",
         invalid("unknown variant \"terminado\", expected one of `verificando`, `bajando`, "
                 "`listo`, `error`"),
         nullptr},
        {R"({"fase":2,"bajado":0,"total":0})",
         invalid("invalid type: integer `2`, expected a string"), nullptr},
        {R"({"fase":"bajando","bajado":-1,"total":0})",
         invalid("invalid value: integer `-1`, expected u64"), nullptr},
        {R"({"fase":"bajando","bajado":0,"total":1.5})",
         invalid("invalid type: floating point `1.5`, expected u64"), nullptr},
        {R"({"fase":"bajando","bajado":1.0,"total":0})",
         invalid("invalid type: floating point `1.0`, expected u64"), nullptr},
        {R"({"fase":"bajando","bajado":18446744073709551616,"total":0})",
         invalid("invalid type: floating point `1.8446744073709552e+19`, expected u64"), nullptr},
        {R"({"fase":"bajando","bajado":"5","total":0})",
         invalid("invalid type: string \"5\", expected u64"), nullptr},
        {R"({"fase":"bajando","bajado":null,"total":0})",
         invalid("invalid type: null, expected u64"), nullptr},
        {R"({"fase":"bajando","bajado":0})", invalid("missing field `total`"), nullptr},
        {R"({"bajado":0,"total":0})", invalid("missing field `fase`"), nullptr},
        {R"({"fase":"error","bajado":0,"total":0,"error":5})",
         invalid("invalid type: integer `5`, expected a string or null"), nullptr},
        {R"(["bajando",5])", invalid("invalid length 2, expected 3 or 4 elements"), nullptr},
        {R"(["error",5,10,"x",1])", invalid("invalid length 5, expected 3 or 4 elements"), nullptr},
        {R"("bajando")",
         invalid("invalid type: string \"bajando\", expected struct AvancePrecarga"), nullptr},
        {"null", invalid("invalid type: null, expected struct AvancePrecarga"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.avance);
        FakeShell shell;
        Caller caller(shell);
        Json args = Json::object();
        // Parsed from text and not built in C++, so that forms such as 1.0, -0 and a number beyond
        // 64 bits reach the command just as the parser delivers them.
        args["avance"] = Json::parse(c.avance);
        EXPECT_EQ(caller.run("precarga_avance", args, "precarga"), c.expected);
        auto events = shell.events();
        // A refused report must leave no trace at the launcher: the error goes only to the window
        // that called.
        if (!c.relayed) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        // The report arrives from the window `precarga` but is sent to the launcher, under an
        // event that has the same name as that window.
        EXPECT_EQ(events[0].label, "launcher");
        EXPECT_EQ(events[0].event, "precarga");
        // Compared as text, which also fixes the order of the keys as fase, bajado, total, error,
        // and requires `error` to be written as null when the report had none.
        EXPECT_EQ(events[0].payload.dump(), c.relayed);
    }
    FakeShell shell;
    Caller caller(shell);
    // With the whole argument missing, the error has the same beginning, but its inner part names
    // the key and not a field of the record.
    EXPECT_EQ(caller.run("precarga_avance", Json{{"otro", 1}}, "precarga"),
              invalid("command precarga_avance missing required key avance"));
}

TEST(PrecargaAvance, ErrorTextIsCutAt200CodePoints) {
    // One, two, three and four bytes per character.
    auto repeated = [](int times) {
        // One repetition is 4 characters in 1 + 2 + 3 + 4 = 10 bytes, so 50 of them make 200
        // characters in 500 bytes. A limit that counted bytes would give a different result.
        std::string text;
        for (int i = 0; i < times; ++i)
            text += "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80";  // "añ€😀"
        return text;
    };
    // In the case that starts with x, the text has 1 + 200 = 201 characters. The cut keeps x, 49
    // repetitions (196) and three more, 200 in all, and the last four-byte character is dropped
    // whole, not split.
    const struct {
        std::string error;
        std::string relayed;
    } cases[] = {
        {repeated(125), repeated(50)},  // 500 characters
        {repeated(50), repeated(50)},   // exactly 200
        {repeated(50) + "b", repeated(50)},
        {"x" + repeated(50), "x" + repeated(49) + "a\xC3\xB1\xE2\x82\xAC"},
        {"", ""},
    };
    for (const auto& c : cases) {
        FakeShell shell;
        Caller caller(shell);
        // The phase is `bajando`, not `error`: the text is cut and relayed whatever the phase, and
        // since this phase is not final the report does not end a window.
        Json avance = {{"fase", "bajando"}, {"bajado", 0}, {"total", 0}, {"error", c.error}};
        ASSERT_EQ(caller.run("precarga_avance", Json{{"avance", avance}}, "precarga"),
                  shell::Answer(Json(nullptr)));
        ASSERT_EQ(shell.events().size(), 1u);
        // The length of the error in bytes is printed to tell which case failed, as the texts
        // themselves look alike.
        EXPECT_EQ(shell.events()[0].payload["error"], c.relayed) << c.error.size();
    }
}

TEST(PrecargaAvance, OnlyThePreloadWindowMayReport) {
    // A complete, final report: if it were accepted from a wrong window, it would be relayed and
    // would end the preload, and the checks in the loop would show both.
    const Json good = {{"avance", {{"fase", "listo"}, {"bajado", 1}, {"total", 1}}}};
    const Json bad = {{"avance", {{"fase", "LISTO"}, {"bajado", 1}, {"total", 1}}}};
    // The labels come close to the right one, with a capital letter or a suffix, so they pass only
    // if the label is compared exactly.
    const struct {
        const char* label;
        Json args;
        shell::Answer expected;
    } cases[] = {
        {"juego-1", good, std::unexpected(Json("solo la ventana de la descarga"))},
        {"launcher", good, std::unexpected(Json("solo la ventana de la descarga"))},
        {"Precarga", good, std::unexpected(Json("solo la ventana de la descarga"))},
        {"precarga-1", good, std::unexpected(Json("solo la ventana de la descarga"))},
        {"", good, std::unexpected(Json("solo la ventana de la descarga"))},
        // The record is decoded first: a bad one gets the argument error from any window.
        {"juego-1", bad,
         invalid("unknown variant \"LISTO\", expected one of `verificando`, `bajando`, `listo`, "
                 "`error`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeShell shell;
        // The real preload window stands throughout, so the test can see that a report from
        // another window does not end it.
        open_preload_window(shell, kPage);
        Caller caller(shell);
        EXPECT_EQ(caller.run("precarga_avance", c.args, c.label), c.expected);
        EXPECT_TRUE(shell.events().empty());
        EXPECT_TRUE(shell.operations.empty());
        EXPECT_TRUE(shell.has_window("precarga"));
    }
}

TEST(PrecargaAvance, FinalReportEndsTheCallingWindowAfterTheAnswer) {
    const struct {
        const char* fase;
        bool ends;
    } cases[] = {{"listo", true}, {"error", true}, {"bajando", false}, {"verificando", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fase);
        FakeShell shell;
        open_preload_window(shell, kPage);
        Caller caller(shell);
        // send and not run, because run also waits for the tasks, and by then the window would
        // already be gone. The checks that follow need the moment between the answer and the end.
        caller.send("precarga_avance",
                    Json{{"avance", {{"fase", c.fase}, {"bajado", 2}, {"total", 2}}}}, "precarga");
        // Answered and relayed while the window still stands.
        EXPECT_EQ(caller.answer(), std::optional<shell::Answer>(Json(nullptr)));
        EXPECT_EQ(shell.events().size(), 1u);
        EXPECT_TRUE(shell.has_window("precarga"));
        shell.join_tasks();
        // The window ends in a task of its own, so the result can be judged only after joining.
        // `listo` and `error` are the final phases; the other two leave the window open.
        EXPECT_EQ(shell.has_window("precarga"), !c.ends);
        EXPECT_EQ(shell.operations, c.ends ? std::vector<std::string>{"destroy precarga"}
                                           : std::vector<std::string>{});
    }
    // The window has gone already: nothing to do.
    FakeShell shell;
    Caller caller(shell);
    EXPECT_EQ(
        caller.run("precarga_avance",
                   Json{{"avance", {{"fase", "listo"}, {"bajado", 0}, {"total", 0}}}}, "precarga"),
        shell::Answer(Json(nullptr)));
    // The report is still answered with success, but no destroy is requested for a window that
    // does not exist.
    EXPECT_TRUE(shell.operations.empty());
}

// Holds spawned tasks back until the test lets them run.
class HeldTasksShell : public FakeShell {
  public:
    void spawn(std::move_only_function<void()> task) override {
        // While `holding` is set, a task is stored in the order of arrival and not started, so a
        // test can place other work between the moment a task is spawned and the moment it runs.
        if (holding) {
            held.push_back(std::move(task));
        } else {
            FakeShell::spawn(std::move(task));
        }
    }
    void release() {
        // Lowered first, so that tasks spawned by the released ones run normally. The stored tasks
        // go directly to the base class and cannot end up in the list again.
        holding = false;
        for (auto& task : held)
            FakeShell::spawn(std::move(task));
        held.clear();
    }
    bool holding = false;
    std::vector<std::move_only_function<void()>> held;
};

TEST(PrecargaAvance, LateEndAfterAFinalReportSparesTheNextPreloadWindow) {
    HeldTasksShell shell;
    open_preload_window(shell, kPage);
    Caller caller(shell);
    // Set only now, so the windows above are opened as usual and only what the report spawns is
    // held back.
    shell.holding = true;
    caller.send("precarga_avance",
                Json{{"avance", {{"fase", "listo"}, {"bajado", 5}, {"total", 5}}}}, "precarga");
    ASSERT_EQ(caller.answer(), std::optional<shell::Answer>(Json(nullptr)));
    // The single held task is the one that will end the window; the answer has come without it,
    // since the command itself runs inline.
    ASSERT_EQ(shell.held.size(), 1u);

    // A repair arrives before the destroy has run: it replaces the window itself.
    shell.holding = false;
    // New tasks run again, but the one already stored stays in the list until release(). The
    // repair thus overtakes the end that the final report asked for.
    EXPECT_EQ(caller.run("precarga", Json{{"reparar", true}}), shell::Answer(Json(nullptr)));
    EXPECT_EQ(shell.operations, (std::vector<std::string>{"destroy precarga", "create precarga"}));
    ASSERT_TRUE(shell.has_window("precarga"));

    // Emptied so that anything the late task does to a window stands out in the check below.
    shell.operations.clear();
    shell.release();
    shell.join_tasks();
    // The late task finds a window with the label it was meant to destroy, yet not the one that
    // reported. Going by the label alone would kill the repair. The text after << is evaluated
    // only on failure, so front() is never called on an empty list.
    EXPECT_TRUE(shell.operations.empty()) << shell.operations.front();
    ASSERT_TRUE(shell.has_window("precarga"));
    EXPECT_EQ(shell.windows.at("precarga").attributes.address, kPage + "#reparar");
}

TEST(PrecargaAvance, NothingIsRelayedFromAWindowAskedToGo) {
    // A report can reach the host between the request to destroy the window and its end: after
    // `cancelar_precarga`, `jugar` or a repair asked for it, or after its own final report.
    for (const char* fase : {"bajando", "listo", "error"}) {
        SCOPED_TRACE(fase);
        FakeShell shell;
        open_preload_window(shell, kPage);
        Caller caller(shell);
        ASSERT_TRUE(shell.destroy("precarga"));
        // Asking for the end does not remove the window at once: it keeps its label until the
        // shell has pumped. This is the state the test is about, so it is asserted before the
        // report is sent.
        ASSERT_TRUE(shell.has_window("precarga"));
        // The report is dropped without an error, so the page sees the same answer as for one that
        // was relayed.
        EXPECT_EQ(
            caller.run("precarga_avance",
                       Json{{"avance", {{"fase", fase}, {"bajado", 1}, {"total", 2}}}}, "precarga"),
            shell::Answer(Json(nullptr)));
        EXPECT_TRUE(shell.events().empty());
        // The destroy requested above was cleared when the call was sent, so an entry here would
        // be a second request, made by the final report for a window already on its way out.
        EXPECT_TRUE(shell.operations.empty()) << shell.operations.front();
        shell.pump();
        EXPECT_FALSE(shell.has_window("precarga"));
    }

    // A repair's own window, once the old one has gone, is relayed again.
    FakeShell shell;
    open_preload_window(shell, kPage);
    Caller caller(shell);
    caller.send("precarga", Json{{"reparar", true}}, "launcher");
    // The repair creates its window only once the old one is gone, so the shell is pumped until
    // the answer is there and then the remaining tasks are joined.
    ASSERT_TRUE(shell.pump_until([&] { return caller.answer().has_value(); }));
    shell.join_tasks();
    ASSERT_EQ(shell.windows.at("precarga").attributes.address, kPage + "#reparar");
    EXPECT_EQ(caller.run("precarga_avance",
                         Json{{"avance", {{"fase", "verificando"}, {"bajado", 0}, {"total", 0}}}},
                         "precarga"),
              shell::Answer(Json(nullptr)));
    // The new window bears the same label as the one that was asked to go. Its report must get
    // through, so the refusal has to end with the old window and not stick to the label.
    EXPECT_EQ(shell.events().size(), 1u);
}

}  // namespace
}  // namespace kestrune::app
