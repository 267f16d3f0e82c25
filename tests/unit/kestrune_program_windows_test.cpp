// The real kestrune.exe under Wine: its start-up failures (no WebView2 runtime; an environment
// or a launcher window the engine refuses) and, on the stand-in engine, a start that opens the
// launcher page and ends with status 0 when its window closes.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/windows/system_text.hpp"
#include "support/temporary_folder.hpp"
#include "support/webview2_standin.hpp"
#include "update_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    DWORD status = 0;
    std::string error_output;
    bool ended = false;
};

// Runs `program` with its standard error in a file, for at most a minute.
Outcome run(const fs::path& program, const fs::path& scratch) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const fs::path error_file = scratch / "stderr.txt";
    HANDLE error = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(error, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error;
    startup.hStdOutput = error;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + program.wstring() + L"\"";
    Outcome outcome;
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
        CloseHandle(error);
        return outcome;
    }
    outcome.ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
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
    fs::copy_file(testing::standin_folder() / "WebView2Loader.dll", folder / "WebView2Loader.dll",
                  fs::copy_options::overwrite_existing);
    return folder / "kestrune.exe";
}

class ScopedVariable {
  public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

  private:
    const wchar_t* name_;
};

TEST(KestruneProgram, WithoutAWebView2RuntimeItSaysSoAndEnds) {
    testing::TemporaryFolder scratch;
    const Outcome outcome = run(fs::path(KESTRUNE_PROGRAM_DIR) / "kestrune.exe", scratch.path());
    ASSERT_TRUE(outcome.ended) << "it must end at once, with no window waiting";
    EXPECT_NE(outcome.status, 0u);
    EXPECT_TRUE(outcome.error_output.starts_with(
        "no se pudo abrir Kestrune: no WebView2 runtime is installed: "))
        << outcome.error_output;
    std::printf("    [the program under Wine] %s", outcome.error_output.c_str());
}

TEST(KestruneProgram, AnEngineThatRefusesTheEnvironmentOrTheWindowEndsTheStart) {
    const struct {
        const wchar_t* failing;
        std::string text;
    } cases[] = {
        {L"environment", "no se pudo abrir Kestrune: creating the WebView2 environment failed: "},
        {L"controller", "no se pudo abrir Kestrune: creating the web view failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::windows::to_utf8(c.failing));
        testing::TemporaryFolder scratch;
        const fs::path program = copy_with_standin(scratch.path());
        const ScopedVariable fail(L"KESTRUNE_STANDIN_FAIL", c.failing);
        const Outcome outcome = run(program, scratch.path());
        ASSERT_TRUE(outcome.ended);
        EXPECT_NE(outcome.status, 0u);
        EXPECT_TRUE(outcome.error_output.starts_with(c.text)) << outcome.error_output;
        EXPECT_NE(outcome.error_output.find("(0x80070005)"), std::string::npos);
    }
}

TEST(KestruneProgram, OnTheStandInEngineItOpensTheLauncherPageAndEndsWithItsWindow) {
    testing::TemporaryFolder scratch;
    const fs::path program = copy_with_standin(scratch.path());
    const fs::path report = scratch.path() / "report.txt";
    const ScopedVariable reporting(L"KESTRUNE_STANDIN_REPORT", report.wstring());
    const Outcome outcome = run(program, scratch.path());
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.status, 0u) << outcome.error_output;
    EXPECT_EQ(outcome.error_output, "");
    const std::string seen = testing::update::read_file(report);
    EXPECT_TRUE(
        seen.starts_with("navigated http://kestrune.localhost/index.html\n"
                         "scripts 1\nstatus 200\n"))
        << seen;
    EXPECT_NE(seen.find("Content-Type: text/html"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Content-Security-Policy: "), std::string::npos) << seen;
}

}  // namespace
}  // namespace kestrune
