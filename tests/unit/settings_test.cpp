// The settings file as the launcher meets it: every test points XDG_CONFIG_HOME at a folder of
// its own, so the real user's settings are never read or written.
#include "app/settings/settings.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/paths.hpp"
#include "platform/save_leftovers.hpp"
#include "support/settings_root.hpp"
#ifndef _WIN32
#include "platform/linux/lifetime_lock.hpp"
#include "support/pid_namespace.hpp"
#endif

namespace kestrune::app::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::ordered_json;

// Fullscreen off and minimising on, as the layout below spells out. Reads that fail are expected
// to give exactly this record.
constexpr Ajustes kDefaults{};
// The exact bytes a save of the defaults leaves on disk: two-space indent, fullscreen first and no
// newline after the closing brace.
constexpr std::string_view kDefaultLayout =
    "{\n  \"pantalla_completa\": false,\n  \"minimizar_al_jugar\": true\n}";

#ifndef _WIN32
// Sets or unsets one environment variable and puts the old value back when it goes.
class ScopedVariable {
  public:
    explicit ScopedVariable(const char* name) : name_(name) {
        // The value is copied at once, since a later setenv may invalidate the pointer getenv
        // returned. A variable that was not set leaves old_ empty, which is different from one set
        // to an empty string.
        if (const char* value = std::getenv(name)) old_ = value;
    }
    // A copy would put the old value back a second time, possibly over a value set in between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (old_) {
            // The last argument, 1, makes setenv overwrite the value a test left there; with 0 it
            // would keep that value.
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
    void unset() { unsetenv(name_); }

  private:
    // Just the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};
#endif

// Binary mode keeps line endings as they are on disk, so contents can be compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the content of an existing file but makes no folders, so the parent must exist. Binary
// mode writes the bytes exactly as given.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// For failure messages: a bool goes through std::to_string as 1 or 0, so fullscreen on with
// minimising off shows as "{1, 0}".
std::string show(const Ajustes& ajustes) {
    return "{" + std::to_string(ajustes.pantalla_completa) + ", " +
           std::to_string(ajustes.minimizar_al_jugar) + "}";
}

// Gives each test an empty temporary root and points the settings there through an override
// instead of the environment. Nothing is made under the root beforehand, so a test that places a
// file itself must first create folder().
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::override_user_settings_root(root_ / "config"); }
    // An empty path drops the override, so that tests outside this fixture find the folder from
    // the environment again.
    void TearDown() override { platform::override_user_settings_root({}); }

    fs::path folder() const { return root_ / "config" / "ar.kestrune.launcher"; }
    fs::path file() const { return folder() / "ajustes.json"; }

    // Names in the settings folder other than the settings file: temporary files left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // With the error code, a settings folder that does not exist gives an empty list instead
        // of an exception.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder(), ignored)) {
            if (entry.path().filename() != "ajustes.json") {
                names.push_back(platform::utf8(entry.path().filename()));
            }
        }
        return names;
    }

    // Must stay declared before root_, which is initialised from its path; members are initialised
    // in the order of declaration.
    testing::TemporaryFolder temporary_{"kestrune-settings-"};
    fs::path root_ = temporary_.path();
};

// Two rules are tested together. A member that is absent takes its own default, so only
// "minimizar_al_jugar": false reads as {false, false}. A fault anywhere drops the whole text, so a
// valid member beside a bad one is lost too.
TEST_F(SettingsTest, ReadingFallsBackToBothDefaultsOnAnyFault) {
    const Ajustes fullscreen{true, true};
    const Ajustes neither{false, false};
    const Ajustes fullscreen_only{true, false};
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        Ajustes expected;
    };
    // Keys repeated at the top level are a fault even when their values agree or the key is
    // unknown, but repeats inside a skipped member are not. An array gives the members by
    // position, so [true] sets fullscreen and leaves minimising at its default, and more than two
    // elements are refused. The NUL case needs the s suffix, since a plain literal would end at
    // the NUL and the text after it would go untested.
    const Case cases[] = {
        {"no file", std::nullopt, kDefaults},
        {"empty file", "", kDefaults},
        {"empty object", "{}", kDefaults},
        {"both members", R"({"pantalla_completa": true, "minimizar_al_jugar": false})",
         fullscreen_only},
        {"members in the other order",
         R"({"minimizar_al_jugar": false, "pantalla_completa": true})", fullscreen_only},
        {"only fullscreen", R"({"pantalla_completa": true})", fullscreen},
        {"only minimise", R"({"minimizar_al_jugar": false})", neither},
        // A failure never keeps the member that was valid.
        {"string member", R"({"pantalla_completa": "true", "minimizar_al_jugar": false})",
         kDefaults},
        {"null member", R"({"minimizar_al_jugar": null, "pantalla_completa": true})", kDefaults},
        {"number member", R"({"minimizar_al_jugar": 0})", kDefaults},
        {"duplicate key", R"({"pantalla_completa": true, "pantalla_completa": true})", kDefaults},
        {"duplicate key apart",
         R"({"minimizar_al_jugar": false, "pantalla_completa": true, "minimizar_al_jugar": false})",
         kDefaults},
        {"duplicate of another key", R"({"tema": 1, "pantalla_completa": true, "tema": 2})",
         kDefaults},
        {"equal keys inside a skipped member",
         R"({"x": {"a": 1, "a": 2}, "pantalla_completa": true})", fullscreen},
        {"text after the brace", R"({"pantalla_completa": true} x)", kDefaults},
        {"second value", R"({"pantalla_completa": true}{})", kDefaults},
        {"NUL then text", "{\"pantalla_completa\": true}\0x"s, kDefaults},
        {"JSON whitespace around", " \t\r\n{\"pantalla_completa\": true}\r\n\t ", fullscreen},
        {"form feed after", "{\"pantalla_completa\": true}\f", kDefaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"pantalla_completa\": true}", kDefaults},
        {"extra members",
         R"({"tema": "oscuro", "pantalla_completa": true, "x": {"y": [1, null]}, "minimizar_al_jugar": false})",
         fullscreen_only},
        {"non-ASCII in an extra member",
         "{\"nombre\": \"Ñandú \xF0\x9F\x8E\xAE\", \"pantalla_completa\": true}", fullscreen},
        {"invalid UTF-8 in an extra member",
         "{\"nombre\": \"\xC3\x28\", \"pantalla_completa\": true}", kDefaults},
        {"encoded surrogate", "{\"nombre\": \"\xED\xA0\x80\", \"pantalla_completa\": true}",
         kDefaults},
        {"array of one", "[true]", fullscreen},
        {"array of two", "[true, false]", fullscreen_only},
        {"empty array", "[]", kDefaults},
        {"array of three", "[true, false, true]", kDefaults},
        {"array with a string", R"(["true"])", kDefaults},
        {"unclosed object", R"({"pantalla_completa": true)", kDefaults},
        {"not JSON", "pantalla_completa=true", kDefaults},
        {"null", "null", kDefaults},
        {"boolean", "true", kDefaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder());
        // Clears the file of the case before, so that a case without content really has no file.
        // Removing a file that is not there is no error.
        fs::remove(file());
        if (c.content) write_file(file(), *c.content);
        const Ajustes read = read_settings();
        EXPECT_EQ(read, c.expected) << show(read);
        // Reading never repairs or rewrites the file.
        if (c.content) {
            EXPECT_EQ(read_file(file()), *c.content);
        }
    }
}

TEST_F(SettingsTest, UnreadableFileGivesDefaults) {
    // Makes a folder at the path of the settings file itself, so the path exists but has no text
    // to read.
    fs::create_directories(file());
    EXPECT_EQ(read_settings(), kDefaults);
}

TEST_F(SettingsTest, AFileFarLargerThanSettingsIsReadNoFurtherAndGivesDefaults) {
    fs::create_directories(file().parent_path());
    {
        std::ofstream out(file(), std::ios::binary);
        // The record is valid and differs from the defaults in both members, and trailing spaces
        // are allowed in JSON. If the whole file were read, the result would be {true, false}, so
        // getting the defaults shows that its size alone ruled it out.
        out << R"({"pantalla_completa":true,"minimizar_al_jugar":false})";
        out << std::string(1 << 20, ' ');
    }
    EXPECT_EQ(read_settings(), kDefaults);
    // The limit is passed in and the error names it in bytes: 64 * 1024 is 65536, and the padding
    // alone is 1048576.
    const auto read = platform::read_file_contents(file(), 64 * 1024);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "the file is larger than 65536 bytes");
}

#ifndef _WIN32
// The read must neither block nor take the FIFO for an empty file: settings fall back to the
// defaults, and the lower-level reader says why.
TEST_F(SettingsTest, AFifoInPlaceOfTheFileIsNotWaitedOn) {
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer unless told not to: read on a thread so that
    // a regression fails here instead of hanging the suite.
    auto reading = std::async(std::launch::async, [] { return read_settings(); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "reading the settings waits on the FIFO";
    EXPECT_EQ(reading.get(), kDefaults);
    EXPECT_EQ(platform::read_file_contents(file(), 1024).error(), "not a regular file");
}

// A save also sweeps the folder it writes to. The files here differ in whether their process runs,
// whether someone holds them and whether their name has the form of a save's temporary file; what
// survives shows how these combine.
TEST_F(SettingsTest, ASaveSweepsTheLeftoversOfSavesWhoseProcessDied) {
    fs::create_directories(file().parent_path());
    // Forked and reaped so that its number belongs to no running process, not even a zombie, when
    // the save looks it up.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const fs::path folder = file().parent_path();
    const auto leftover = [&](long process, int n) {
        // The form is the settings file's name, ".tmp-", the process number, a dash and a counter.
        // The counter lets one process leave several files, as the two crashed ones do.
        const fs::path path =
            folder / ("ajustes.json.tmp-" + std::to_string(process) + "-" + std::to_string(n));
        std::ofstream(path) << "{";
        return path;
    };
    const fs::path crashed = leftover(dead, 0);
    const fs::path crashed_again = leftover(dead, 7);
    // Nobody holds this file, so the parent's number, which still runs, is all that protects it.
    const fs::path running = leftover(getppid(), 3);  // a save still under way elsewhere
    // It shares the start of the name but has no process number, so it must be left as somebody
    // else's file.
    const fs::path unrelated = folder / "ajustes.json.tmp-notes";
    std::ofstream(unrelated) << "mine";

    // A save under way in a launcher whose process number means nothing here (another PID
    // namespace): it holds its file.
    const fs::path held = leftover(dead, 9);
    // The hold ends when this descriptor closes, so it stays open until the first save has been
    // checked.
    const int held_lock = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held_lock, 0);
    ASSERT_TRUE(platform::hold_while_open(held_lock, held));

    ASSERT_TRUE(save_settings(Ajustes{true, false}).has_value());
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_FALSE(fs::exists(crashed_again));
    EXPECT_TRUE(fs::exists(running)) << "an older build's save may still be writing it";
    EXPECT_TRUE(fs::exists(held)) << "its save is still under way";
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(read_settings(), (Ajustes{true, false}));

    ::close(held_lock);  // that save died
    // The file still carries the same ended process's number and only its lock is gone, so this
    // save must now remove it.
    ASSERT_TRUE(save_settings(Ajustes{false, false}).has_value());
    EXPECT_FALSE(fs::exists(held));
}

// Here the saver runs and the sweeping launcher cannot see it, the reverse of a number left by an
// ended process. By number alone the file would look abandoned, so the lock has to protect it.
TEST_F(SettingsTest, ASaveInAnotherPidNamespaceLeavesASaveUnderWayHere) {
    // This process, saving: its number does not exist in the other launcher's namespace.
    fs::create_directories(file().parent_path());
    fs::path under_way = file();
    under_way += ".tmp-" + std::to_string(::getpid()) + "-0";
    // O_EXCL makes the open fail if the file already exists, so the test is certain to hold a file
    // it made itself.
    const int lock = ::open(under_way.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_TRUE(platform::hold_while_open(lock, under_way));
    // The save's result comes back as an exit status, 0 for success, because the function runs in
    // another process. An empty status means that no namespace could be made.
    const auto status = testing::run_in_new_pid_namespace([] {
        return save_settings(Ajustes{true, true}).has_value() ? 0 : 1;
    });
    ::close(lock);
    if (!status) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_EQ(*status, 0) << "the save in the other namespace failed";
    EXPECT_TRUE(fs::exists(under_way)) << "the other launcher removed a save under way";
    // Reading the other launcher's record here shows that its save reached this same file, so it
    // worked in the folder where the held file lies.
    EXPECT_EQ(read_settings(), (Ajustes{true, true}));
}
#endif

// Works on names alone, with no files made. Both numbers must be there and consist of digits:
// "tmp-4242-0" gives 4242, while "tmp-4242-" lacks the second, "tmp-42x-1" spoils the first and
// "tmp-42-1a" the second. The part before ".tmp-" must be the target's own name, so a file for
// "otro.json" is not claimed.
TEST(SaveLeftovers, OnlyTheSavesOwnNamesAreRecognised) {
    const fs::path target = fs::path("config") / "ajustes.json";
    const std::vector<std::pair<std::string, std::optional<unsigned long>>> names = {
        {"ajustes.json.tmp-4242-0", 4242},        {"ajustes.json.tmp-1-123", 1},
        {"ajustes.json.tmp-4242-", std::nullopt}, {"ajustes.json.tmp--1", std::nullopt},
        {"ajustes.json.tmp-42x-1", std::nullopt}, {"ajustes.json.tmp-42-1a", std::nullopt},
        {"otro.json.tmp-42-1", std::nullopt},     {"ajustes.json", std::nullopt},
    };
    for (const auto& [name, owner] : names)
        EXPECT_EQ(platform::save_leftover_owner(fs::path("config") / name, target), owner) << name;
}

// Unlike a read, decoding reports what is wrong instead of falling back. A wrong type for the
// whole value is reported against the struct and a wrong type for a member against a boolean.
// Members that are missing still take their defaults and unknown ones are skipped.
TEST(SettingsDecodeTest, ArgumentValuesDecodeOrNameTheProblem) {
    struct Case {
        const char* json;
        std::expected<Ajustes, std::string> expected;
    };
    const Case cases[] = {
        {R"({"pantalla_completa": true})", Ajustes{true, true}},
        {R"({"minimizar_al_jugar": false, "otro": null})", Ajustes{false, false}},
        {"[false, false]", Ajustes{false, false}},
        {"null", std::unexpected("invalid type: null, expected struct Ajustes")},
        {R"("true")", std::unexpected(R"(invalid type: string "true", expected struct Ajustes)")},
        {"1", std::unexpected("invalid type: integer `1`, expected struct Ajustes")},
        {"false", std::unexpected("invalid type: boolean `false`, expected struct Ajustes")},
        {R"({"pantalla_completa": "true"})",
         std::unexpected(R"(invalid type: string "true", expected a boolean)")},
        {R"({"minimizar_al_jugar": 1.5})",
         std::unexpected("invalid type: floating point `1.5`, expected a boolean")},
        {R"({"pantalla_completa": true, "minimizar_al_jugar": {}})",
         std::unexpected("invalid type: map, expected a boolean")},
        {"[true, null]", std::unexpected("invalid type: null, expected a boolean")},
        {"[true, false, true]", std::unexpected("invalid length 3, expected at most 2 elements")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = decode_value(ordered_json::parse(c.json));
        // Checked first and fatally, because below the value or the error is read according to
        // decoded, and the other side must hold the same alternative.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value())
            << (decoded ? show(*decoded) : decoded.error());
        if (decoded) {
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            EXPECT_EQ(decoded.error(), c.expected.error());
        }
    }
}

// These faults can be seen only in the text. Repeated keys, for instance, are merged once nlohmann
// has parsed an object, so decode_value could not report them. In the last case "x" is the fourth
// character of "{} x", hence column 4.
TEST(SettingsDecodeTest, TextErrorsNameTheProblem) {
    EXPECT_EQ(decode_text(R"({"pantalla_completa": true, "pantalla_completa": false})").error(),
              "duplicate field `pantalla_completa`");
    // An empty key is still a key, so repeating it is reported like any other, with nothing
    // between the backquotes.
    EXPECT_EQ(decode_text(R"({"pantalla_completa": true, "": 0, "": 1})").error(),
              "duplicate field ``");
    // A key's controls and bidi marks are shown escaped, not passed on.
    EXPECT_EQ(decode_text("{\"a\u007fb\u202e\": 0, \"a\u007fb\u202e\": 1}").error(),
              R"(duplicate field `a\u007fb\u202e`)");
    EXPECT_EQ(decode_text("\xEF\xBB\xBF{}").error(), "the text starts with a byte-order mark");
    EXPECT_EQ(decode_text("{\"x\": \"\xFF\"}").error(), "the text is not valid UTF-8");
    // nlohmann's own text, without its bracketed tag.
    EXPECT_TRUE(decode_text("{} x").error().starts_with("parse error at line 1, column 4"));
}

// The member order is part of the result, because the comparison is made on the dumped text. The
// page's form has no spaces, unlike the indented one written to disk.
TEST(SettingsDecodeTest, PageFormIsCompactWithMembersInOrder) {
    EXPECT_EQ(to_json(Ajustes{true, false}).dump(),
              R"({"pantalla_completa":true,"minimizar_al_jugar":false})");
    // Two booleans make four records, so this round trip covers every value the type can hold.
    for (const Ajustes ajustes :
         {Ajustes{false, false}, Ajustes{false, true}, Ajustes{true, false}, Ajustes{true, true}}) {
        // Comparing the expected with a plain record fails on an error as well as on a wrong
        // value, so no separate check is needed.
        EXPECT_EQ(decode_value(to_json(ajustes)), ajustes) << show(ajustes);
    }
}

TEST_F(SettingsTest, SaveThenReadGivesTheRecordInTheFourLineLayout) {
    // The folder and its parents do not exist yet: the first save creates them.
    platform::override_user_settings_root(root_ / "a" / "b" / "config");
    const fs::path deep_file =
        root_ / "a" / "b" / "config" / "ar.kestrune.launcher" / "ajustes.json";

    ASSERT_TRUE(save_settings(kDefaults));
    // Compares bytes rather than decoded values, so a change in indentation, member order or final
    // newline fails here even though the file would still read correctly.
    EXPECT_EQ(read_file(deep_file), kDefaultLayout);
    EXPECT_EQ(read_settings(), kDefaults);

    ASSERT_TRUE(save_settings(Ajustes{true, false}));
    EXPECT_EQ(read_file(deep_file),
              "{\n  \"pantalla_completa\": true,\n  \"minimizar_al_jugar\": false\n}");
    EXPECT_EQ(read_settings(), (Ajustes{true, false}));
    // written_layout must give the same text that a save puts on disk, so the two cannot drift
    // apart.
    EXPECT_EQ(written_layout(Ajustes{true, false}), read_file(deep_file));

    for (const Ajustes ajustes : {Ajustes{false, false}, Ajustes{true, true}}) {
        ASSERT_TRUE(save_settings(ajustes));
        EXPECT_EQ(read_settings(), ajustes) << show(ajustes);
    }
    EXPECT_EQ(fs::directory_iterator(deep_file.parent_path())->path(), deep_file)
        << "only the settings file is in the folder";
}

// A save does not merge with what is there. The old file turns fullscreen on and has two unknown
// members, and none of it survives.
TEST_F(SettingsTest, SaveWritesTheWholeRecordDroppingOtherMembers) {
    fs::create_directories(folder());
    write_file(file(), R"({"tema": "oscuro", "pantalla_completa": true, "ventana": [1, 2]})");
    ASSERT_TRUE(save_settings(kDefaults));
    EXPECT_EQ(read_file(file()), kDefaultLayout);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsTest, FailedFolderCreationReportsTheSystemError) {
    // The configuration folder is a regular file, so the settings folder cannot be made under it
    // (a chmod would not do: the tests run as root here, which ignores permissions).
    write_file(root_ / "config", "not a folder");
    // The error is passed back as text and nothing is thrown. The checks after it make sure that
    // the file in the way was not replaced by a folder.
    const auto saved = save_settings(kDefaults);
    ASSERT_FALSE(saved);
#ifndef _WIN32
    // The wording and the number, 20 for ENOTDIR, are the system's own, so they are not compared
    // on Windows.
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
#endif
    EXPECT_EQ(read_file(root_ / "config"), "not a folder");
    // Counts the entries of the root: the file named "config" must be the only one, so the failed
    // save has put nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, FailedReplaceLeavesTheOldEntryAndNoTemporaryFile) {
    // A folder where the settings file should be: the new file is written, the rename fails.
    fs::create_directories(file());
    // A file inside makes the folder non-empty and gives the test something to recognise: its
    // content shows that the old entry was not cleared away to make room.
    write_file(file() / "keep", "old");
    const auto saved = save_settings(Ajustes{true, true});
    ASSERT_FALSE(saved);
#ifndef _WIN32
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
#endif
    EXPECT_EQ(read_file(file() / "keep"), "old");
    // leftovers() skips the entry named "ajustes.json", so the folder in its place does not count.
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

#ifndef _WIN32
// Caps the size of files this process may write, as a full disk would, until it goes.
class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        // The old limits are saved first, since both the lowered limit and the destructor are
        // built from them.
        getrlimit(RLIMIT_FSIZE, &old_);
        // Past the limit the kernel sends SIGXFSZ, which would end the process; ignored, the
        // write fails with EFBIG instead.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        // Starts from the old limits and lowers just the soft one. With the hard limit untouched,
        // an ordinary process may raise the soft one again in the destructor.
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // A copy would put the old limit back early, while the first object is still meant to hold it.
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    ~ScopedFileSizeLimit() {
        // The limit goes before the signal handler comes back. The other way round, a write past
        // the limit in between could end the process.
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(SettingsTest, WriteFailingPartWayKeepsThePreviousSettings) {
    ASSERT_TRUE(save_settings(Ajustes{true, false}));
    const std::string before = read_file(file());

    // Declared outside the block so that it outlives the limit. An expected<void> starts out as a
    // success, so the failure checked below can only have come from the save.
    std::expected<void, std::string> saved;
    {
        // The first write gets 16 bytes out, the next one fails: the file is cut short mid-write.
        // Nothing else may write a file while the limit holds, so assertions come after.
        const ScopedFileSizeLimit limit(16);
        saved = save_settings(Ajustes{false, true});
    }
    ASSERT_FALSE(saved);
    // 27 is EFBIG, the error of a write past the limit, which shows that the save failed while
    // writing and not at an earlier step.
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(read_settings(), (Ajustes{true, false}));
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

#endif

TEST_F(SettingsTest, ReaderDuringSavesSeesOneWholeRecordOrTheOther) {
    // Both records have fullscreen on; the defaults have it off. A reader that met a file being
    // rewritten would fall back to the defaults.
    ASSERT_TRUE(save_settings(Ajustes{true, true}));
    // Both are atomic because the saver thread writes them while this thread reads done in its
    // loop.
    std::atomic<bool> done{false};
    std::atomic<int> failed_saves{0};
    std::thread saver([&] {
        for (int i = 0; i < 200; ++i) {
            // The records alternate in minimising alone, so each save changes the file while
            // fullscreen stays on. Failures are counted here and checked in the main thread after
            // the join.
            if (!save_settings(Ajustes{true, i % 2 == 0})) ++failed_saves;
        }
        done = true;
    });
    int reads = 0;
    int torn = 0;
    while (!done) {
        ++reads;
        // Fullscreen off can come only from the defaults, as both saved records have it on, so it
        // marks a read that found the file missing or incomplete.
        if (!read_settings().pantalla_completa) ++torn;
    }
    // Joined before the checks: no save is under way any more, so a temporary file found now was
    // left behind for good.
    saver.join();
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_TRUE(leftovers().empty());
}

#ifndef _WIN32
// Outside the fixture on purpose of the lookup itself: with no override set, the path comes from
// the two variables, and both are put back at the end.
TEST(SettingsFolderTest, FollowsXdgConfigHomeThenHome) {
    ScopedVariable config_home("XDG_CONFIG_HOME");
    ScopedVariable home("HOME");
    struct Case {
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        std::expected<fs::path, std::string> expected;
    };
    // XDG_CONFIG_HOME wins when it is an absolute path; otherwise HOME is used with ".config"
    // added. HOME must be absolute too, so "home/u" or an empty value leaves no path, which is an
    // error and not a path relative to the working folder.
    const Case cases[] = {
        {"/x/cfg", "/home/u", fs::path("/x/cfg/ar.kestrune.launcher/ajustes.json")},
        {"/x/cfg", std::nullopt, fs::path("/x/cfg/ar.kestrune.launcher/ajustes.json")},
        {std::nullopt, "/home/u", fs::path("/home/u/.config/ar.kestrune.launcher/ajustes.json")},
        // An empty or relative XDG_CONFIG_HOME is ignored.
        {"", "/home/u", fs::path("/home/u/.config/ar.kestrune.launcher/ajustes.json")},
        {"cfg", "/home/u", fs::path("/home/u/.config/ar.kestrune.launcher/ajustes.json")},
        {std::nullopt, std::nullopt, std::unexpected("unknown path")},
        {"cfg", "", std::unexpected("unknown path")},
        {std::nullopt, "home/u", std::unexpected("unknown path")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config_home.value_or("(unset)") + " / " + c.home.value_or("(unset)"));
        // Each case sets or unsets both variables, so nothing carries over from the case before.
        // Unset and empty are separate cases here.
        c.config_home ? config_home.set(*c.config_home) : config_home.unset();
        c.home ? home.set(*c.home) : home.unset();
        EXPECT_EQ(settings_file_path(), c.expected);
        if (!c.expected) {
            // With no path to use, a read still gives the defaults while a save reports the error.
            // Reading and saving are tried in these cases alone, so the made-up folders of the
            // others are not touched.
            EXPECT_EQ(read_settings(), kDefaults);
            EXPECT_EQ(save_settings(kDefaults), std::unexpected("unknown path"));
        }
    }
}
#endif

}  // namespace
}  // namespace kestrune::app::settings
