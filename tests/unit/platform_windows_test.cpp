// The Windows platform functions as a user meets them, under Wine: settings and the installer
// under folders whose names are not ASCII, and the proxy from the user's Internet Settings
// against a real proxy and the Linux side's HTTPS development portal.
#include <windows.h>
// shlobj.h needs the types from windows.h first.
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "app/settings/settings.hpp"
#include "app/update/updater.hpp"
#include "net/http_client.hpp"
#include "platform/installer.hpp"
#include "platform/paths.hpp"
#include "platform/path_text.hpp"
#include "support/temporary_folder.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "José", "Ñandú" and "雪" as user names: accents, a letter outside Latin-1's lower half, and a
// character outside every ANSI code page of a Western Windows.
const std::u8string kUserNames[] = {u8"José", u8"Ñandú", u8"雪"};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the user's RoamingAppData known folder somewhere else while it lives, as moving the
// folder in Explorer does.
class ScopedRoamingAppData {
  public:
    explicit ScopedRoamingAppData(const fs::path& folder) {
        wchar_t* old = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &old))) {
            old_ = old;
        }
        CoTaskMemFree(old);
        ok_ = SUCCEEDED(SHSetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, folder.c_str()));
    }
    ~ScopedRoamingAppData() {
        if (old_) SHSetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, old_->c_str());
    }
    bool ok() const { return ok_; }

  private:
    std::optional<std::wstring> old_;
    bool ok_ = false;
};

// TMP and TEMP, which GetTempPathW reads, set for the process while it lives.
class ScopedTemporaryFolder {
  public:
    explicit ScopedTemporaryFolder(const fs::path& folder) {
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            const wchar_t* old = _wgetenv(name);
            saved_.emplace_back(name, old ? std::optional<std::wstring>(old) : std::nullopt);
            _wputenv_s(name, folder.c_str());
        }
    }
    ~ScopedTemporaryFolder() {
        for (const auto& [name, value] : saved_) _wputenv_s(name, value ? value->c_str() : L"");
    }

  private:
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

TEST(WindowsPlatform, SettingsLiveInRoamingAppDataWhateverTheUserIsCalled) {
    for (const std::u8string& name : kUserNames) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        testing::TemporaryFolder base;
        const fs::path roaming = base.path() / name / "AppData" / "Roaming";
        fs::create_directories(roaming);
        const ScopedRoamingAppData moved(roaming);
        ASSERT_TRUE(moved.ok());

        const auto file = app::settings::settings_file_path();
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(*file, roaming / "ar.kestrune.launcher" / "ajustes.json");
        const app::settings::Ajustes chosen{.pantalla_completa = true, .minimizar_al_jugar = false};
        const auto saved = app::settings::save_settings(chosen);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(app::settings::read_settings(), chosen);
        EXPECT_EQ(read_file(*file), app::settings::written_layout(chosen));
    }
}

TEST(WindowsPlatform, InstallerStartsFromATemporaryFolderWhateverTheUserIsCalled) {
    const std::string recorder = read_file(KESTRUNE_RECORD_ARGUMENTS);
    ASSERT_TRUE(recorder.starts_with("MZ"));
    for (const std::u8string& name : kUserNames) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        testing::TemporaryFolder base;
        const fs::path temporary = base.path() / name / "AppData" / "Local" / "Temp";
        fs::create_directories(temporary);
        const ScopedTemporaryFolder moved(temporary);
        const auto found = platform::temporary_folder();
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_TRUE(fs::equivalent(*found, temporary)) << platform::utf8(*found);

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
        int exit_status = -1;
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
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!record && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::recursive_directory_iterator(temporary)) {
                if (entry.path().filename() == "Kestrune-1.1.0-installer.exe.txt") {
                    record = entry.path();
                }
            }
            if (!record) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(record.has_value()) << "the installer did not run";
        EXPECT_TRUE(record->parent_path().filename().u8string().starts_with(
            u8"Kestrune-1.1.0-updater-"));
        EXPECT_TRUE(read_file(*record).ends_with(
            R"(/S /UPDATE /R /ARGS "con espacio" "say \"hi\"" ruta\)"))
            << read_file(*record);
    }
}

// The Internet Settings values while it lives; the old ones come back afterwards.
class ScopedInternetSettings {
  public:
    ScopedInternetSettings() {
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                        nullptr);
    }
    ~ScopedInternetSettings() {
        set(0, L"", L"");
        RegCloseKey(key_);
    }
    void set(DWORD enabled, const std::wstring& server, const std::wstring& override_list) {
        RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled),
                       sizeof(enabled));
        set_text(L"ProxyServer", server);
        set_text(L"ProxyOverride", override_list);
    }

  private:
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    void set_text(const wchar_t* name, const std::wstring& value) {
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    HKEY key_ = nullptr;
};

// scripts/test runs the development portal and tinyproxy on the Linux side and names them here.
struct ProxyPeers {
    std::string portal;       // https://localhost:<port>
    std::wstring proxy;       // 127.0.0.1:<port>
    fs::path proxy_log;       // tinyproxy's log, through Wine's Z: drive
};

std::optional<ProxyPeers> proxy_peers() {
    const char* portal = std::getenv("KESTRUNE_TEST_PORTAL");
    const char* proxy = std::getenv("KESTRUNE_TEST_PROXY");
    const char* log = std::getenv("KESTRUNE_TEST_PROXY_LOG");
    if (!portal || !proxy || !log) return std::nullopt;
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
    const auto fetch = [&] {
        auto client = net::HttpClient::create({});
        EXPECT_TRUE(client.has_value());
        return client->get(address);
    };
    const auto proxied_requests = [&] {
        const std::string log = read_file(peers->proxy_log);
        std::size_t count = 0;
        for (std::size_t at = log.find("CONNECT localhost"); at != std::string::npos;
             at = log.find("CONNECT localhost", at + 1)) {
            ++count;
        }
        return count;
    };

    ScopedInternetSettings settings;
    struct Case {
        const char* what;
        DWORD enabled;
        std::wstring server;
        std::wstring override_list;
        bool through_proxy;
        bool reaches_portal;
    };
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
        settings.set(c.enabled, c.server, c.override_list);
        const std::size_t before = proxied_requests();
        const auto response = fetch();
        if (c.reaches_portal) {
            ASSERT_TRUE(response.has_value()) << response.error().description;
            EXPECT_EQ(response->status, 200);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_NE(response.error().description.find("port 1 "), std::string::npos)
                << response.error().description;
        }
        // tinyproxy writes its log line as it connects onward, before it relays the answer.
        EXPECT_EQ(proxied_requests() - before, c.through_proxy ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kestrune
