/*
 * Serves the update manifest and the installer it points to, both from one folder fixed at compile
 * time. The manifest handler rewrites each platform's url to the host the client used, keeping the
 * file name; the client's next request for that name then reaches the route that
 * install_update_downloads registers. Files are read again on each request, so a rebuilt release
 * shows up without a restart. Without a folder, the manifest answers 500 and downloads answer 404.
 */
#include "updates.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace kestrune::devportal {

namespace {

namespace fs = std::filesystem;

#ifdef KESTRUNE_DEVRELEASE_DIR
const fs::path kReleaseFolder = KESTRUNE_DEVRELEASE_DIR;
#else
const fs::path kReleaseFolder;  // a build without development updates
#endif

// Used for both the route and the rewritten addresses, so the two stay in step; the file name is
// appended directly, hence the final slash.
constexpr std::string_view kDownloads = "/descargas/windows/";
// One piece per pause caps the rate at 25 pieces a second, about 1.6 MB; a package of 100 pieces
// (6.25 MiB) takes at least four seconds.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::chrono::milliseconds kPause{40};

// Binary mode keeps the bytes exact, with no newline translation. An unopenable file gives
// nullopt, while an empty one gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void unavailable(httplib::Response& response) {
    response.status = 500;
    response.set_content(
        "this build has no development release (configure with KESTRUNE_DEV_UPDATES=ON)\n",
        "text/plain");
}

}  // namespace

void serve_update_manifest(const httplib::Request& request, httplib::Response& response) {
    const auto text = read_file(kReleaseFolder / "latest.json");
    // With an empty folder the path above is a bare file name in the working directory, so the
    // folder test discards whatever was read there.
    if (kReleaseFolder.empty() || !text) return unavailable(response);
    // The false turns off exceptions: malformed JSON comes back as a discarded value, tested next.
    auto manifest = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (manifest.is_discarded()) return unavailable(response);
    // The release was signed at build time for the default port; the package is served by
    // whichever portal answers now.
    const std::string origin = "https://" + request.get_header_value("Host");
    // entry refers into manifest, so the assignment below changes the document itself; its other
    // members go out as read.
    for (auto& [key, entry] : manifest["platforms"].items()) {
        const std::string url = entry.value("url", "");
        // Keeps what follows the last slash: "a/b/setup.exe" gives "setup.exe". Without a slash,
        // npos + 1 wraps to 0 and the whole text is kept.
        const auto name = url.substr(url.rfind('/') + 1);
        entry["url"] = origin + std::string(kDownloads) + name;
    }
    response.set_content(manifest.dump(2), "application/json");
}

void install_update_downloads(httplib::Server& server) {
    // The captured name cannot contain a slash and must end in .exe, so it names a file directly
    // in the folder, and latest.json does not match.
    server.Get(std::string(kDownloads) + R"(([A-Za-z0-9._-]+\.exe))",
               [](const httplib::Request& request, httplib::Response& response) {
                   const std::string name = request.matches[1];
                   auto package =
                       kReleaseFolder.empty() ? std::nullopt : read_file(kReleaseFolder / name);
                   if (!package) {
                       response.status = 404;
                       return;
                   }
                   // The provider runs after this handler has returned, so it shares ownership of
                   // the bytes.
                   auto bytes = std::make_shared<const std::string>(std::move(*package));
                   response.set_content_provider(
                       bytes->size(), "application/octet-stream",
                       [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                           std::this_thread::sleep_for(kPause);
                           // length is what remains, so the last piece may be shorter: 100,000
                           // bytes go out as 65,536 and then 34,464. A failed write returns false,
                           // which ends the transfer.
                           return sink.write(bytes->data() + offset, std::min(length, kPiece));
                       });
               });
}

}  // namespace kestrune::devportal
