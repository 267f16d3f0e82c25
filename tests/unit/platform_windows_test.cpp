// The Windows platform functions as a user meets them, under Wine: settings and the installer
// under folders whose names are not ASCII, and the proxy from the user's Internet Settings
// against a real proxy and the Linux side's HTTPS development portal.
#include <windows.h>
// shlobj.h needs the types from windows.h first.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/settings/settings.hpp"
#include "app/update/installer_command.hpp"
#include "app/update/installer_kind.hpp"
#include "app/update/updater.hpp"
#include "net/http_client.hpp"
#include "platform/installer.hpp"
#include "platform/opener.hpp"
#include "platform/path_text.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "support/scoped_registry_value.hpp"
#include "support/settings_root.hpp"
#include "support/temporary_folder.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "José", "Ñandú" and "雪" as user names: accents, a letter outside Latin-1's lower half, and a
// character outside every ANSI code page of a Western Windows.
const std::u8string kUserNames[] = {u8"José", u8"Ñandú", u8"雪"};

// Binary mode keeps the bytes as they are on disk, without newline translation. A file that cannot
// be opened yields an empty string instead of an error, so callers notice a missing file by the
// comparison that follows.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// TMP and TEMP, which GetTempPathW reads, set for the process while it lives.
class ScopedTemporaryFolder {
  public:
    explicit ScopedTemporaryFolder(const fs::path& folder) {
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            const wchar_t* old = _wgetenv(name);
            // The old value is copied at once, since the pointer from _wgetenv need not survive
            // the _wputenv_s below. nullopt marks a name that was unset, so the destructor can
            // tell it from one that had a value.
            saved_.emplace_back(name, old ? std::optional<std::wstring>(old) : std::nullopt);
            _wputenv_s(name, folder.c_str());
        }
    }
    ~ScopedTemporaryFolder() {
        for (const auto& [name, value] : saved_)
            _wputenv_s(name, value ? value->c_str() : L"");
    }

  private:
    // The names are kept as bare pointers, which is sound because they point at string literals
    // that live as long as the process.
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

// Each round points the user's roaming folder at a new place through the registry, then follows
// the whole path: the file name that results, a save, a read through the settings code, and the
// raw bytes on disk.
TEST(WindowsPlatform, SettingsLiveInRoamingAppDataWhateverTheUserIsCalled) {
    for (const std::u8string& name : kUserNames) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        // Declared before the registry value, so at the end of a round the registry value's scope
        // ends first and the folder's after it.
        testing::TemporaryFolder base;
        const fs::path roaming = base.path() / name / "AppData" / "Roaming";
        fs::create_directories(roaming);
        // Where the system keeps the known folder (Wine 8 lacks SHSetKnownFolderPath).
        testing::ScopedRegistryValue moved(
            HKEY_CURRENT_USER,
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
            L"AppData");
        // Entries under User Shell Folders are expandable strings by convention, such as
        // %USERPROFILE%\AppData\Roaming, so the replacement is written with the same type.
        ASSERT_TRUE(moved.set_text(roaming.wstring(), REG_EXPAND_SZ));

        const auto file = app::settings::settings_file_path();
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(*file, roaming / "ar.kestrune.launcher" / "ajustes.json");
        // The two flags differ, so a save or a read that swapped them would not pass the
        // comparison below.
        const app::settings::Ajustes chosen{.pantalla_completa = true, .minimizar_al_jugar = false};
        const auto saved = app::settings::save_settings(chosen);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(app::settings::read_settings(), chosen);
        // Comparing the bytes as well as the value read back catches a fault that saving and
        // reading share, which would cancel out in the line above.
        EXPECT_EQ(read_file(*file), app::settings::written_layout(chosen));
    }
}

TEST(WindowsPlatform, InstallerStartsFromATemporaryFolderWhateverTheUserIsCalled) {
    const std::string recorder = read_file(KESTRUNE_RECORD_ARGUMENTS);
    // Windows executables begin with the letters MZ. As read_file gives an empty string for a
    // missing file, this also stops the test before the loop if the recorder was never built.
    ASSERT_TRUE(recorder.starts_with("MZ"));
    for (const std::u8string& name : kUserNames) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        testing::TemporaryFolder base;
        const fs::path temporary = base.path() / name / "AppData" / "Local" / "Temp";
        fs::create_directories(temporary);
        // Only the environment of this process changes, and it is put back at the end of each
        // round, before the folder declared above it goes out of scope.
        const ScopedTemporaryFolder moved(temporary);
        const auto found = platform::temporary_folder();
        ASSERT_TRUE(found.has_value()) << found.error();
        // GetTempPathW ends the folder with a separator.
        EXPECT_EQ(found->has_filename() ? *found : found->parent_path(), temporary)
            << platform::utf8(*found);

        app::update::UpdaterSettings settings;
        settings.endpoints = {"https://x.test/latest.json"};
        settings.product_name = "Kestrune";
        settings.install_mode = app::update::InstallMode::Quiet;
        // Arguments that need Windows quoting reach the installer intact.
        settings.own_arguments = {"con espacio", "say \"hi\"", "ruta\\"};
        const auto updater = app::update::Updater::create(settings);
        ASSERT_TRUE(updater.has_value());
        app::update::Update release;
        release.version = "1.1.0";
        // Starts at a value that no check below accepts, so finding 0 later proves that the exit
        // callback ran and did not merely leave the variable alone.
        int exit_status = -1;
        // The recorder's bytes stand in for the downloaded installer. The first callback starts
        // the program through the real platform function; the second only notes the exit status,
        // so the test process carries on where a launcher would end.
        const auto installed = updater->install(
            release, recorder,
            [](const app::update::InstallerCommand& command) {
                return platform::start_installer(command.program, command.arguments,
                                                 command.parameters);
            },
            [&](int status) { exit_status = status; });
        ASSERT_TRUE(installed.has_value()) << installed.error();
        EXPECT_EQ(exit_status, 0);

        // The stand-in writes its command line beside itself once it runs.
        std::optional<fs::path> record;
        // The started program runs on its own, so its record may appear some time after install
        // returns. The loop looks every 50 ms and gives up after 30 s; a steady clock keeps that
        // limit true if the system time changes.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!record && std::chrono::steady_clock::now() < deadline) {
            // The search is recursive because the program lies in a subfolder of which only the
            // beginning of the name is known. The record is recognised by the program's full file
            // name with .txt added.
            for (const auto& entry : fs::recursive_directory_iterator(temporary)) {
                if (entry.path().filename() == "Kestrune-1.1.0-installer.exe.txt") {
                    record = entry.path();
                }
            }
            if (!record) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(record.has_value()) << "the installer did not run";
        EXPECT_TRUE(
            record->parent_path().filename().u8string().starts_with(u8"Kestrune-1.1.0-updater-"));
        EXPECT_TRUE(read_file(*record).ends_with(
            R"(/S /UPDATE /R /ARGS --actualizacion-intentada=1.1.0 "con espacio" "say \"hi\"" ruta\)"))
            << read_file(*record);
    }
}

// The installer waits while anyone holds Local\KestruneLauncher; the updater asks whether anyone
// but itself does.
TEST(WindowsPlatform, AnotherLauncherIsOneMoreHolderOfTheRunningLaunchersMutex) {
    // Holding means having an open handle, not owning the mutex, hence the FALSE. CreateMutexW
    // opens the object if the name exists already, so this works both before and after the process
    // announces itself.
    const auto another = [] { return CreateMutexW(nullptr, FALSE, L"Local\\KestruneLauncher"); };
    EXPECT_FALSE(platform::other_launcher_running()) << "nobody holds it";
    HANDLE other = another();
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(platform::other_launcher_running()) << "another holds it, this process not";
    // A named mutex disappears when its last handle closes, so with no other holder the answer
    // returns to false.
    CloseHandle(other);
    EXPECT_FALSE(platform::other_launcher_running());
    // From here on this process holds it too, as a launcher does.
    platform::announce_running_launcher();
    // The same object exists as when `other` held it, yet the answer must be false, so the check
    // has to tell this process's own handle from the rest. Nothing here takes the announcement
    // back, which is why the checks without it come first.
    EXPECT_FALSE(platform::other_launcher_running()) << "only this process holds it";
    other = another();
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(platform::other_launcher_running()) << "this process and another";
    CloseHandle(other);
    EXPECT_FALSE(platform::other_launcher_running());
}

TEST(WindowsPlatform, InstallerStartFailuresNameTheShellsCode) {
    testing::TemporaryFolder folder;
    // The folder exists and only the file is missing, which gives code 2, file not found, and not
    // the code for a missing path. The ñ also sends a name outside ASCII through the conversion
    // from UTF-8.
    const auto started =
        platform::start_installer(platform::utf8(folder.path() / u8"falta-ñ.exe"), {}, "/S");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "ShellExecuteW failed with code 2: the file was not found");
}

TEST(WindowsPlatform, MsiexecIsFoundThroughSystemRoot) {
    const char* system_root = std::getenv("SYSTEMROOT");
    // Checked before use, because building a std::string from a null pointer is undefined.
    ASSERT_NE(system_root, nullptr);
    // The command is only put together, never run: the package need not exist, and the test looks
    // at nothing but the path of the program.
    const auto command = app::update::msi_command("C:\\p.msi", app::update::InstallMode::Quiet, {},
                                                  {}, std::string(system_root));
    EXPECT_TRUE(fs::is_regular_file(fs::path(command.program))) << command.program;
}

// The desktop's handler for https, as the user's registry names it: a stand-in that records
// the command line it was started with.
TEST(WindowsPlatform, AddressesOpenWithTheUsersHttpsHandler) {
    testing::TemporaryFolder folder;
    const fs::path handler = folder.path() / u8"navegador-ñ.exe";
    fs::copy_file(fs::path(KESTRUNE_RECORD_ARGUMENTS), handler);
    // The quotes around the program keep a path with spaces in one piece. The shell puts the
    // address in place of %1, and the quotes there make it arrive as a single argument.
    const std::wstring command = L"\"" + handler.wstring() + L"\" \"%1\"";
    // Wine reads the classes only from HKEY_CLASSES_ROOT's machine part, not the user's
    // Software\Classes that Windows lays over it: the test sets the handler there and puts the
    // old one back.
    testing::ScopedRegistryValue https_handler(HKEY_CLASSES_ROOT, L"https\\shell\\open\\command",
                                               nullptr);
    // The null value name passed above stands for the key's default value, which is where the
    // shell looks for the command of a verb.
    ASSERT_TRUE(https_handler.set_text(command));

    // The characters ?, & and % are there on purpose: the address must arrive exactly as given,
    // with & not taken as a command separator and %C3%B1 neither decoded nor mistaken for a
    // placeholder.
    const std::string address = "https://kestrune.ar/novedades?mundo=Midfast&x=%C3%B1";
    const auto opened = platform::open_address_with_desktop(address);
    ASSERT_TRUE(opened.has_value()) << opened.error();

    // += adds to the file name where replace_extension would swap its ending, giving
    // navegador-ñ.exe.txt, the place where the recorder writes. It works on a copy, so `handler`
    // itself is unchanged.
    const fs::path record = fs::path(handler) += ".txt";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(record)) << "the handler did not run";
    // The leading space and both quotes belong to the comparison, so an address that was split,
    // shortened or followed by something else does not match.
    EXPECT_TRUE(read_file(record).ends_with(" \"" + address + "\"")) << read_file(record);
}

// The packaging step rewrites the marker of a built executable; the marked copy reports that
// kind when it runs.
TEST(WindowsPlatform, AMarkedExecutableReportsItsInstallerKind) {
    testing::TemporaryFolder folder;
    const fs::path built(KESTRUNE_PRINT_INSTALLER_KIND);
    // Windows looks for DLLs in the program's own folder first, so the libraries beside the built
    // executable have to go with the copies that run from the temporary folder.
    for (const auto& entry : fs::directory_iterator(built.parent_path())) {
        if (entry.path().extension() == ".dll") {
            fs::copy_file(entry.path(), folder.path() / entry.path().filename());
        }
    }
    // Runs a program with the output path as its argument and returns what it wrote there. A
    // failure to start comes back as a text that is no kind's name, so the caller's comparison
    // reports it.
    const auto run = [&](const fs::path& program) {
        const fs::path output = folder.path() / "kind.txt";
        // Clears the answer of the previous run, which would otherwise be read as this one's if
        // the program wrote nothing. Removing a file that does not exist is no error.
        fs::remove(output);
        const std::wstring line = L"\"" + program.wstring() + L"\" \"" + output.wstring() + L"\"";
        // CreateProcessW may write into the command line it is given, so it needs a buffer of its
        // own that can be changed.
        std::wstring mutable_line = line;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(program.c_str(), mutable_line.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &process)) {
            return std::string("(not started)");
        }
        WaitForSingleObject(process.hProcess, 30'000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return read_file(output);
    };

    std::string program = read_file(built);
    fs::copy_file(built, folder.path() / "unmarked.exe");
    // The control case: without a rewritten marker the program must not claim a kind, so the
    // answers below can only come from the rewriting.
    EXPECT_EQ(run(folder.path() / "unmarked.exe"), "unknown");
    for (const auto kind : {app::update::InstallerKind::Nsis, app::update::InstallerKind::Msi}) {
        // The bytes are changed in place and carried over to the next round. The second round
        // therefore turns an Nsis marker into an Msi one, which shows that an executable already
        // marked can be marked again.
        ASSERT_TRUE(app::update::rewrite_kind_marker(program, kind).has_value());
        const fs::path marked =
            folder.path() / ("marked-" + std::string(app::update::kind_name(kind)) + ".exe");
        // The unnamed stream closes at the end of this statement, so the file is complete and no
        // longer open for writing when it is started on the next line.
        std::ofstream(marked, std::ios::binary) << program;
        EXPECT_EQ(run(marked), app::update::kind_name(kind));
    }
}

// Launchers open side by side: four read the settings in a loop while this one saves, so the
// name is held nearly all the time. Windows cannot rename over a name another process holds
// without POSIX semantics, which Wine lacks; every save must succeed all the same, and every read
// give a whole record.
TEST(WindowsPlatform, SavesSucceedWhileOtherLaunchersReadTheSettings) {
    testing::ScopedSettingsRoot root;
    // Puts a whole record in place before the first reader starts, so the readers have something
    // to read from the beginning.
    ASSERT_TRUE(app::settings::save_settings({true, true}));
    // The processes talk through files: a reader creates its leyendo file to show that it is
    // reading, the appearance of this one tells all of them to stop, and each leaves its counts in
    // its lecturas file.
    const fs::path stop = root.root() / "basta";
    const fs::path reader(KESTRUNE_READ_SETTINGS_LOOP);
    constexpr int kReaders = 4;
    std::vector<HANDLE> processes;
    const auto reading = [&](int i) { return root.root() / ("leyendo-" + std::to_string(i)); };
    const auto result = [&](int i) { return root.root() / ("lecturas-" + std::to_string(i)); };
    // Used on the way out of failures too, so that no reader outlives the test. It returns false
    // if a reader had to be terminated after 60 s; clearing the list keeps the closed handles from
    // being used again.
    const auto end_readers = [&] {
        std::ofstream(stop) << "basta";
        bool all_ended = true;
        for (const HANDLE process : processes) {
            if (WaitForSingleObject(process, 60'000) != WAIT_OBJECT_0) {
                TerminateProcess(process, 1);
                all_ended = false;
            }
            CloseHandle(process);
        }
        processes.clear();
        return all_ended;
    };
    for (int i = 0; i < kReaders; ++i) {
        std::wstring line = L"\"" + reader.wstring() + L"\" \"" + root.root().wstring() + L"\" \"" +
                            reading(i).wstring() + L"\" \"" + stop.wstring() + L"\" \"" +
                            result(i).wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(reader.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &process)) {
            // FAIL returns from the test at once, so the readers already started have to be
            // stopped before it.
            end_readers();
            FAIL() << "reader " << i << " did not start";
        }
        // Only the process handle is needed later, for waiting and terminating; the thread handle
        // is released straight away.
        CloseHandle(process.hThread);
        processes.push_back(process.hProcess);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < kReaders; ++i) {
        // The wait serves as a 10 ms pause and also notices a reader that has ended early: any
        // result but WAIT_TIMEOUT leaves the loop, so a crash is reported without waiting for the
        // deadline that all readers share.
        while (!fs::exists(reading(i)) && std::chrono::steady_clock::now() < deadline &&
               WaitForSingleObject(processes[i], 10) == WAIT_TIMEOUT) {
        }
        if (!fs::exists(reading(i))) {
            end_readers();
            FAIL() << "reader " << i << " did not start reading";
        }
    }
    int failed_saves = 0;
    for (int i = 0; i < 200; ++i) {
        // The second flag alternates, true for i = 0 and false for i = 1, so consecutive saves
        // write different records. Failures are counted and not asserted here, so the readers are
        // still stopped in order.
        if (!app::settings::save_settings({true, i % 2 == 0})) ++failed_saves;
    }
    // Must come before the results are read, since a reader that is still running may not have
    // written its counts.
    ASSERT_TRUE(end_readers()) << "a reader did not stop";
    EXPECT_EQ(failed_saves, 0);
    for (int i = 0; i < kReaders; ++i) {
        // The starting values fail the checks below, so an empty or missing result file counts as
        // an error: reads stays at 0 and torn at -1.
        long reads = 0;
        long torn = -1;
        std::istringstream(read_file(result(i))) >> reads >> torn;
        EXPECT_GT(reads, 0) << "reader " << i;
        EXPECT_EQ(torn, 0) << "reader " << i << ", of " << reads << " reads";
    }
}

TEST(WindowsPlatform, ASaveSweepsOnlyTheTemporaryFilesNoSaveHolds) {
    testing::ScopedSettingsRoot root;
    const auto file = app::settings::settings_file_path();
    ASSERT_TRUE(file.has_value()) << file.error();
    // No save has run under this root yet, so the folder has to be made before files can be placed
    // in it.
    fs::create_directories(file->parent_path());
    // Builds names in the pattern of a save's temporary files, for instance
    // ajustes.json.tmp-4000000002-3 for that process number and counter 3.
    const auto leftover = [&](unsigned long process, int n) {
        fs::path path = *file;
        path += ".tmp-" + std::to_string(process) + "-" + std::to_string(n);
        return path;
    };
    // A save under way in a launcher whose process number means nothing here (another machine
    // sharing the folder, or a sandbox): it holds its file open, sharing nothing, as a save does.
    const fs::path held = leftover(4'000'000'001ul, 0);
    // With a share mode of 0, nobody else can open or delete the file while this handle is open.
    // That lock, not the number in the name, is what marks a save as under way.
    const HANDLE holding = CreateFileW(held.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holding, INVALID_HANDLE_VALUE);
    // Files no save holds, whether or not a process of that number runs.
    const fs::path ended = leftover(4'000'000'002ul, 3);
    // Carries the number of a process that is certainly running, this one. A sweep that spared the
    // files of live processes would leave it behind.
    const fs::path numbered_like_us = leftover(GetCurrentProcessId(), 999);
    for (const fs::path& path : {ended, numbered_like_us})
        std::ofstream(path) << "{";

    const auto saved = app::settings::save_settings({true, false});
    EXPECT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(fs::exists(held)) << "its save is still under way";
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(numbered_like_us)) << "a process number tells nothing";
    CloseHandle(holding);
    // The same file is swept now that its handle is closed, so the lock alone had protected it
    // during the first save.
    ASSERT_TRUE(app::settings::save_settings({false, false}));
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(app::settings::read_settings(), (app::settings::Ajustes{false, false}));
}

// What every Windows executable carries, read from this one.
TEST(WindowsPlatform, TheExecutableCarriesItsManifestIconAndVersion) {
    wchar_t own[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(own, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(own, 0, size, info.data()));
    // VerQueryValueW hands back pointers into `info` and no copies, so the buffer has to live as
    // long as `fixed` and the strings read below.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two numbers, the first in the upper 16 bits. (1 << 16) | 0 is 1.0 and (3 <<
    // 16) | 0 is 3.0, so the version expected is 1.0.3.0.
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
    EXPECT_EQ(fixed->dwFileVersionLS, (3u << 16) | 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    for (const wchar_t* name : {L"CompanyName", L"ProductName", L"FileDescription"}) {
        wchar_t* value = nullptr;
        // The block is named after its language and code page in hexadecimal: 0409 is US English
        // and 04b0 is 1200, Unicode.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        ASSERT_TRUE(
            VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_EQ(std::wstring(value), L"Kestrune");
    }

    const HMODULE self = GetModuleHandleW(nullptr);
    // Resource type 14 is a group of icons, and type 24, used below, is a manifest; an
    // executable's own manifest has the number 1.
    EXPECT_NE(FindResourceW(self, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14)), nullptr)
        << "icon group 32512";
    const HRSRC manifest = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    // Resource data does not end in a null character, so the length must come from SizeofResource.
    // The view points into the loaded module, and nothing has to be freed.
    const std::string_view text(
        static_cast<const char*>(LockResource(LoadResource(self, manifest))),
        SizeofResource(self, manifest));
    for (const char* part :
         {"Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"", "PerMonitorV2",
          "<activeCodePage", ">UTF-8<", "asInvoker", "<longPathAware", ">true</longPathAware>"}) {
        EXPECT_NE(text.find(part), std::string_view::npos) << part;
    }
}

// scripts/test runs the development portal and tinyproxy on the Linux side and names them here.
struct ProxyPeers {
    std::string portal;  // https://localhost:<port>
    std::wstring proxy;  // 127.0.0.1:<port>
    fs::path proxy_log;  // tinyproxy's log, through Wine's Z: drive
};

// Gives nothing unless all three variables are set, which lets the test skip itself when it runs
// without the servers.
std::optional<ProxyPeers> proxy_peers() {
    const char* portal = std::getenv("KESTRUNE_TEST_PORTAL");
    const char* proxy = std::getenv("KESTRUNE_TEST_PROXY");
    const char* log = std::getenv("KESTRUNE_TEST_PROXY_LOG");
    if (!portal || !proxy || !log) return std::nullopt;
    // Widening character by character is correct for plain ASCII, which an address of digits, dots
    // and a colon is.
    const std::string proxy_text(proxy);
    return ProxyPeers{portal, std::wstring(proxy_text.begin(), proxy_text.end()),
                      fs::path(std::string("Z:") + log)};
}

TEST(WindowsPlatform, RequestsTakeTheProxyOfTheInternetSettings) {
    const auto peers = proxy_peers();
    if (!peers) GTEST_SKIP() << "needs KESTRUNE_TEST_PORTAL, _PROXY and _PROXY_LOG (scripts/test)";
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ASSERT_EQ(std::getenv(name), nullptr) << name << " would win over the registry";
    }
    const std::string address = peers->portal + "/api/estado";
    // A new client for each request, so none is kept from before the registry values changed.
    const auto fetch = [&] {
        auto client = net::HttpClient::create({});
        EXPECT_TRUE(client.has_value());
        return client->get(address);
    };
    // Counts the tunnels to localhost in the whole log. The log is not emptied between cases, so
    // the loop below compares the count before and after a request.
    const auto proxied_requests = [&] {
        const std::string log = read_file(peers->proxy_log);
        std::size_t count = 0;
        for (std::size_t at = log.find("CONNECT localhost"); at != std::string::npos;
             at = log.find("CONNECT localhost", at + 1)) {
            ++count;
        }
        return count;
    };

    constexpr const wchar_t* kInternetSettings =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    testing::ScopedRegistryValue enable(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable");
    testing::ScopedRegistryValue server(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer");
    testing::ScopedRegistryValue override_list(HKEY_CURRENT_USER, kInternetSettings,
                                               L"ProxyOverride");
    // `through_proxy` speaks of the working proxy, whose log is counted. For the dead one it is
    // false although the request does go to a proxy, and `reaches_portal` is false as well.
    struct Case {
        const char* what;
        DWORD enabled;
        std::wstring server;
        std::wstring override_list;
        bool through_proxy;
        bool reaches_portal;
    };
    // Port 1 plays the dead proxy, so success there means it was bypassed. <-loopback> takes away
    // the default exemption of loopback hosts, without which localhost would never meet a proxy.
    // The per-scheme case passes only if the https entry is chosen over the dead http one, and
    // LOCALHOST shows that hosts are matched without regard to case.
    const Case cases[] = {
        {"proxy off", 0, peers->proxy, L"<-loopback>", false, true},
        {"loopback goes direct by default", 1, L"127.0.0.1:1", L"", false, true},
        {"a dead proxy is used, so the request fails", 1, L"127.0.0.1:1", L"<-loopback>", false,
         false},
        {"through the proxy", 1, peers->proxy, L"<-loopback>", true, true},
        {"per-scheme entry", 1, L"http=127.0.0.1:1;https=" + peers->proxy, L"<-loopback>", true,
         true},
        {"listed host goes direct", 1, peers->proxy, L"LOCALHOST;<-loopback>", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All three values are written in every round, so no case depends on what the one before
        // it left.
        ASSERT_TRUE(enable.set_number(c.enabled));
        ASSERT_TRUE(server.set_text(c.server));
        ASSERT_TRUE(override_list.set_text(c.override_list));
        const std::size_t before = proxied_requests();
        const auto response = fetch();
        if (c.reaches_portal) {
            ASSERT_TRUE(response.has_value()) << response.error().description;
            EXPECT_EQ(response->status, 200);
        } else {
            ASSERT_FALSE(response.has_value());
            // The space after the 1 matters: without it, a message about any port that begins with
            // 1, such as 18080, would match too.
            EXPECT_NE(response.error().description.find("port 1 "), std::string::npos)
                << response.error().description;
        }
        // tinyproxy writes its log line as it connects onward, before it relays the answer.
        EXPECT_EQ(proxied_requests() - before, c.through_proxy ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kestrune
