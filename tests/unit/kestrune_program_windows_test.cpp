// The real kestrune.exe under Wine: its start-up failures (no WebView2 runtime, one too old, an
// environment or a launcher window the engine refuses), told on standard error and in a message
// box the test reads and answers; and, on the stand-in engine, a start that opens the launcher
// page and ends with status 0 when its window closes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/system_text.hpp"
#include "shell/webview2/runtime_requirement.hpp"
#include "support/scoped_registry_value.hpp"
#include "support/temporary_folder.hpp"
#include "support/webview2_standin.hpp"
#include "update_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using platform::windows::to_utf8;

// What one run of the program came to. When the process cannot be started the defaults stay, so
// status 0 alone proves nothing; the tests assert ended before they look at status.
struct Outcome {
    // The exit code as Windows reports it. It is the program's own only when ended is true, since
    // otherwise run has terminated the process.
    DWORD status = 0;
    std::string error_output;
    // Set only when the wait saw the process exit by itself, within the minute and before any
    // termination.
    bool ended = false;
    // The message box's title, then the text of each of its parts (buttons included), one per
    // line; empty when none was shown.
    std::string dialog;
    // Set once the click has been posted to the matching button; from then on run only waits for
    // the exit and reads no further dialog.
    bool pressed = false;
};

// The reported length leaves out the terminating null, so the buffer gets one more, and the resize
// drops it again by the count copied. For "Sí" that is a length of 2, a buffer of 3 and a final
// size of 2; a window without text gives an empty string.
std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The visible top-level dialog of `process`, if it shows one.
HWND dialog_of(DWORD process) {
    // The callback has no captures, so that it converts to the function pointer EnumWindows takes.
    // What it looks for and what it finds travel through this struct's address in LPARAM.
    struct Search {
        DWORD process;
        HWND found = nullptr;
    } search{process};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            // A longer class name is cut to 15 characters and a null, which still cannot equal the
            // six characters compared below.
            wchar_t kind[16] = {};
            GetClassNameW(window, kind, 16);
            // #32770 is the system's window class for dialogs, message boxes included, so the
            // program's other windows are passed over, as are dialogs of other processes.
            if (owner != s->process || !IsWindowVisible(window) ||
                std::wstring_view(kind) != L"#32770") {
                return TRUE;
            }
            s->found = window;
            // Stops the enumeration at the first match. EnumWindows then returns FALSE as well,
            // which is why the answer is read from search and not from its result.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Collects the child windows in the order Windows enumerates them. The handles belong to the other
// process's dialog and mean something only while it is open.
std::vector<HWND> parts_of(HWND dialog) {
    std::vector<HWND> parts;
    EnumChildWindows(
        dialog,
        [](HWND part, LPARAM data) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(data)->push_back(part);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&parts));
    return parts;
}

// Runs `program` with its standard error in a file, for at most a minute. A message box it
// shows is read, and answered with the button labelled `answer`.
Outcome run(const fs::path& program, const fs::path& scratch, std::wstring_view answer = L"") {
    // The TRUE makes the file handle inheritable. The child receives it only because
    // CreateProcessW is also told to inherit handles; both are needed.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const fs::path error_file = scratch / "stderr.txt";
    HANDLE error = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(error, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error;
    // Standard output shares the file, so a test that compares error_output in full or expects it
    // empty also notices anything printed there.
    startup.hStdOutput = error;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, so it needs a mutable buffer. The quotes keep
    // a path with spaces together as one argument.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    Outcome outcome;
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
        CloseHandle(error);
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The wait also paces the polling: the dialog is looked for about ten times a second until
        // one is found.
        if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) {
            outcome.ended = true;
            break;
        }
        if (outcome.pressed) continue;
        const HWND dialog = dialog_of(process.dwProcessId);
        if (dialog == nullptr) continue;
        std::this_thread::sleep_for(300ms);  // laid out in full
        outcome.dialog = to_utf8(window_text(dialog));
        for (const HWND part : parts_of(dialog)) {
            const std::wstring text = window_text(part);
            if (text.empty()) continue;
            outcome.dialog += "\n" + to_utf8(text);
            // Parts without text were skipped above, so the default empty answer matches no
            // button: a run that expects no dialog stops at the first one and comes back with
            // ended false.
            if (!outcome.pressed && text == answer) {
                // Posting returns at once, so reading the remaining parts does not wait for the
                // program to act on the click.
                PostMessageW(part, BM_CLICK, 0, 0);
                outcome.pressed = true;
            }
        }
        if (!outcome.pressed) break;  // no such button: ended below
    }
    // Reached at the deadline, or when a dialog had no button labelled as the answer. The 99 is
    // not zero, so a test that only wanted a failing status would accept it without the check of
    // ended.
    if (!outcome.ended) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &outcome.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(error);
    outcome.error_output = testing::update::read_file(error_file);
    return outcome;
}

// The program with its DLLs, and the stand-in engine's loader in place of the real one.
fs::path copy_with_standin(const fs::path& folder) {
    const fs::path built(KESTRUNE_PROGRAM_DIR);
    for (const auto& entry : fs::directory_iterator(built)) {
        const fs::path name = entry.path().filename();
        if (name.extension() == ".dll" || name == "kestrune.exe") {
            fs::copy_file(entry.path(), folder / name);
        }
    }
    // The loop may already have copied a loader of this name from the build folder, and copy_file
    // fails on an existing target unless told to overwrite.
    fs::copy_file(testing::standin_folder() / "WebView2Loader.dll", folder / "WebView2Loader.dll",
                  fs::copy_options::overwrite_existing);
    return folder / "kestrune.exe";
}

// Sets a variable in the test's own environment, which the child inherits because run passes no
// environment block. It must therefore exist before run is called. The destructor removes the
// variable and does not bring back an earlier value. The name is kept as a pointer, so it has to
// outlive the object; the tests pass literals.
class ScopedVariable {
  public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

  private:
    const wchar_t* name_;
};

// The desktop's https handler in the test's registry: a command that adds each address it is
// given as a line to a file, so that a test can count them. Wine reads the classes from
// HKEY_CLASSES_ROOT only.
class RecordingBrowser {
  public:
    explicit RecordingBrowser(const fs::path& folder)
        : record_(folder / "abiertas.txt"),
          handler_(HKEY_CLASSES_ROOT, L"https\\shell\\open\\command", nullptr) {
        // The double redirection appends, so a second address becomes a second line instead of
        // replacing the first.
        EXPECT_TRUE(handler_.set_text(L"\"C:\\windows\\system32\\cmd.exe\" /c echo %1>>\"" +
                                      record_.wstring() + L"\""));
    }

    // The addresses opened, once a handler that was started has had time to write.
    std::vector<std::string> opened(bool expecting) const {
        // With an address expected, the wait ends as soon as the file appears, at most 30 seconds
        // on. With none expected, the full 2 seconds pass before the absence counts.
        const auto deadline = std::chrono::steady_clock::now() + (expecting ? 30s : 2s);
        while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(500ms);  // a second one would be on its way
        std::vector<std::string> lines;
        std::string line;
        std::istringstream in(testing::update::read_file(record_));
        while (std::getline(in, line)) {
            // The line ends cmd writes are \r\n, and getline removes only the \n.
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }

  private:
    fs::path record_;
    testing::ScopedRegistryValue handler_;
};

// Serves both as the address the handler must receive and as text the message box must show, so
// the two cannot differ unnoticed.
constexpr std::string_view kRuntimePage = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(KestruneProgram, WithoutAWebView2RuntimeItOffersMicrosoftsPage) {
    const struct {
        std::wstring_view answer;
        bool quiet;  // the switch for scripts
        std::vector<std::string> opened;
    } cases[] = {
        {L"Sí", false, {std::string(kRuntimePage)}},
        {L"No", false, {}},
        {L"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.answer));
        testing::TemporaryFolder scratch;
        const RecordingBrowser browser(scratch.path());
        // Optional, so that the variable is set in the quiet case alone and still lasts until the
        // end of this pass, past the run.
        std::optional<ScopedVariable> quiet;
        if (c.quiet) quiet.emplace(L"KESTRUNE_SIN_DIALOGO", L"1");
        const Outcome outcome =
            run(fs::path(KESTRUNE_PROGRAM_DIR) / "kestrune.exe", scratch.path(), c.answer);
        ASSERT_TRUE(outcome.ended) << outcome.dialog;
        EXPECT_NE(outcome.status, 0u);
        EXPECT_TRUE(outcome.error_output.starts_with(
            "no se pudo abrir Kestrune: no WebView2 runtime is installed: "))
            << outcome.error_output;
        // Comparing the whole list also catches an address opened twice. After "No" and in the
        // quiet case it must be empty.
        EXPECT_EQ(browser.opened(!c.opened.empty()), c.opened);
        if (c.quiet) {
            EXPECT_EQ(outcome.dialog, "");
            continue;
        }
        EXPECT_TRUE(outcome.pressed) << outcome.dialog;
        EXPECT_TRUE(outcome.dialog.starts_with("Kestrune\n")) << outcome.dialog;
        // The line breaks around the last entry require "Sí" to be a part of its own with another
        // after it, not just a word within the message.
        for (const std::string_view part : std::initializer_list<std::string_view>{
                 "Kestrune necesita Microsoft Edge WebView2 Runtime, que no está instalado en esta "
                 "computadora.",
                 "¿Abrir la página de Microsoft para descargarlo?", kRuntimePage, "\nSí\n"}) {
            EXPECT_TRUE(contains(outcome.dialog, part)) << part << " in:\n" << outcome.dialog;
        }
        std::printf("    [the message box under Wine]\n%s\n", outcome.dialog.c_str());
    }
}

TEST(KestruneProgram, ARuntimeTooOldIsToldApart) {
    testing::TemporaryFolder scratch;
    const RecordingBrowser browser(scratch.path());
    const fs::path program = copy_with_standin(scratch.path());
    const ScopedVariable older(L"KESTRUNE_STANDIN_VERSION", L"120.0.2210.91");
    const Outcome outcome = run(program, scratch.path(), L"No");
    ASSERT_TRUE(outcome.ended) << outcome.dialog;
    EXPECT_NE(outcome.status, 0u);
    // Taken from the program's own code, so the expected texts follow when the minimum is raised.
    const std::string minimum = shell::webview2::minimum_runtime_version();
    // Compared in full, line end included, so any additional output fails the test.
    EXPECT_EQ(outcome.error_output,
              "no se pudo abrir Kestrune: the WebView2 runtime is too old: "
              "120.0.2210.91 is installed, and " +
                  minimum + " or newer is needed\r\n");
    EXPECT_TRUE(contains(outcome.dialog,
                         "Kestrune necesita una versión más nueva de Microsoft Edge WebView2 "
                         "Runtime: la instalada es la 120.0.2210.91 y hace falta la " +
                             minimum + " o una posterior."))
        << outcome.dialog;
    EXPECT_TRUE(contains(outcome.dialog, "¿Abrir la página de Microsoft para descargarla?"));
    EXPECT_EQ(browser.opened(false), std::vector<std::string>{});
}

TEST(KestruneProgram, AnEngineThatRefusesTheEnvironmentOrTheWindowSaysWhy) {
    const struct {
        const wchar_t* failing;
        std::string text;
    } cases[] = {
        {L"environment", "creating the WebView2 environment failed: "},
        {L"controller", "creating the web view failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.failing));
        testing::TemporaryFolder scratch;
        const fs::path program = copy_with_standin(scratch.path());
        const ScopedVariable fail(L"KESTRUNE_STANDIN_FAIL", c.failing);
        const Outcome outcome = run(program, scratch.path(), L"Cerrar");
        ASSERT_TRUE(outcome.ended) << outcome.dialog;
        EXPECT_NE(outcome.status, 0u);
        const std::string prefix = "no se pudo abrir Kestrune: ";
        // An assertion rather than an expectation, because the substr below relies on the prefix
        // being there.
        ASSERT_TRUE(outcome.error_output.starts_with(prefix + c.text)) << outcome.error_output;
        EXPECT_TRUE(contains(outcome.error_output, "(0x80070005)"));
        // The engine's text, as standard error has it, under a heading in Spanish.
        std::string engine_text = outcome.error_output.substr(prefix.size());
        // Cuts the line end, which the message box need not contain. For "failed\r\n" the last
        // other character is at 5, so erasing starts at 6.
        engine_text.erase(engine_text.find_last_not_of("\r\n") + 1);
        EXPECT_TRUE(outcome.pressed) << outcome.dialog;
        EXPECT_TRUE(outcome.dialog.starts_with("Kestrune\n")) << outcome.dialog;
        EXPECT_TRUE(contains(outcome.dialog, "No se pudo abrir Kestrune.")) << outcome.dialog;
        EXPECT_TRUE(contains(outcome.dialog, engine_text)) << outcome.dialog;
    }
}

TEST(KestruneProgram, OnTheStandInEngineItOpensTheLauncherPageAndEndsWithItsWindow) {
    testing::TemporaryFolder scratch;
    const fs::path program = copy_with_standin(scratch.path());
    const fs::path report = scratch.path() / "report.txt";
    const ScopedVariable reporting(L"KESTRUNE_STANDIN_REPORT", report.wstring());
    // No answer is given, since no message box should appear; one that did would leave ended
    // false.
    const Outcome outcome = run(program, scratch.path());
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.status, 0u) << outcome.error_output;
    EXPECT_EQ(outcome.error_output, "");
    const std::string seen = testing::update::read_file(report);
    // These three lines must open the report in this order, while the headers below may stand
    // anywhere in it.
    EXPECT_TRUE(
        seen.starts_with("navigated http://kestrune.localhost/index.html\n"
                         "scripts 1\nstatus 200\n"))
        << seen;
    EXPECT_NE(seen.find("Content-Type: text/html"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Content-Security-Policy: "), std::string::npos) << seen;
}

}  // namespace
}  // namespace kestrune
