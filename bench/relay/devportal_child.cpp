/*
 * Runs the devportal as a child process and gives the benchmark a scratch profile. Control runs
 * from the address check and the profile, whose variables reach the child through environ, to
 * start, which probes both ports, spawns the program and polls for its ready file. The resulting
 * object owns the process id, and stop uses it to end and reap the child. Output goes to a log
 * file in the given folder, which also supplies the detail for start-up errors. The hold request
 * needs a devportal that is already listening.
 */
#include "relay/devportal_child.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/trust.hpp"
#include "url/url.hpp"

extern char** environ;

namespace bench_relay {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrune;

// The time-out message in start spells out 20 s, so the two have to change together.
constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 5s;

// Empty both when the origin does not parse and when its URL yields no port number; start reports
// the two cases alike.
std::optional<int> port_of(std::string_view origin) {
    auto url = url::Url::parse(origin);
    if (!url) return std::nullopt;
    auto port = url->port_number();
    if (!port) return std::nullopt;
    return *port;
}

// Binding the port here fails while anything else holds it. SO_REUSEADDR, as the devportal
// binds, so that connections of an earlier run waiting out TIME_WAIT do not count.
std::expected<void, std::string> check_port_free(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Saved before close, which may overwrite errno and so lose the reason bind failed.
    const int error = errno;
    // The probe never listens, and it is closed on success too, since the child has to bind the
    // same port next.
    close(fd);
    if (bound) return {};
    return std::unexpected("port " + std::to_string(port) + " on 127.0.0.1 is taken (" +
                           std::strerror(error) +
                           "): stop the devportal or demo that holds it; this build's origins "
                           "need that port");
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Waits for the process to end, at most `limit`; true when it has been reaped.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right if the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as ended; otherwise
        // the loop would run to its limit for nothing.
        if (ended == pid || (ended < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

bool origins_on_loopback() {
    for (std::string_view origin : {config::kGameSiteOrigin, config::kPortalOrigin}) {
        auto url = url::Url::parse(origin);
        // The host is compared as text, so only these two spellings pass, and an origin that does
        // not parse counts as not on loopback. One failing origin is enough to answer false.
        if (!url || (url->hostname() != "127.0.0.1" && url->hostname() != "localhost")) {
            return false;
        }
    }
    return true;
}

std::expected<fs::path, std::string> make_scratch_profile(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so the string must be writable, and
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        return std::unexpected("cannot make a scratch folder: " +
                               std::string(std::strerror(errno)));
    }
    const fs::path folder = pattern;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        const fs::path place = folder / name;
        fs::create_directories(place);
        // The final 1 replaces a value inherited from the user's session, which would otherwise
        // stay in force.
        setenv(name, place.c_str(), 1);
    }
    return folder;
}

std::expected<std::unique_ptr<DevPortal>, std::string> DevPortal::start(const fs::path& program,
                                                                        const fs::path& folder) {
    const auto game_port = port_of(config::kGameSiteOrigin);
    const auto portal_port = port_of(config::kPortalOrigin);
    if (!game_port || !portal_port) {
        return std::unexpected("this build's origins name no ports; build the bench-dev preset");
    }
    for (int port : {*game_port, *portal_port}) {
        if (auto free = check_port_free(port); !free) return std::unexpected(free.error());
    }

    const fs::path log = folder / "devportal.log";
    const fs::path ready = folder / "devportal.ready";
    const std::string game = std::to_string(*game_port);
    const std::string portal = std::to_string(*portal_port);
    std::vector<std::string> arguments{program.string(), "--game-port", game,
                                       "--portal-port",  portal,        "--ready-file",
                                       ready.string()};
    // These pointers refer into the strings of the vector above, which must stay unchanged until
    // the spawn; the list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so standard output is already the log here, and both
    // streams share one file offset instead of overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn does not search PATH, and it returns the error number itself, hence strerror of
    // the result and not of errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::unexpected("cannot start " + program.string() + ": " + std::strerror(spawned));
    }
    // From here the object owns the child: an early return destroys it, and its destructor stops
    // the process.
    std::unique_ptr<DevPortal> started(new DevPortal(pid, log));

    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (!fs::exists(ready)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // waitpid has just reaped the child, so its id may be reused; clearing it keeps the
            // destructor from signalling an unrelated process.
            started->pid_ = -1;
            return std::unexpected("the devportal ended at once:\n" + started->log());
        }
        if (std::chrono::steady_clock::now() > until) {
            return std::unexpected("the devportal did not listen within 20 s:\n" + started->log());
        }
        std::this_thread::sleep_for(20ms);
    }
    return started;
}

void DevPortal::stop() {
    // Also protects kill, for which 0 or a negative number addresses a whole group of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!reaped_within(pid_, kStopLimit)) {
        kill(pid_, SIGKILL);
        // Blocks without a limit, which is acceptable after SIGKILL because the process cannot
        // catch or ignore it; the wait also removes the zombie.
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string DevPortal::log() const {
    return read_file(log_);
}

std::expected<void, std::string> DevPortal::hold_game_data() const {
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) return std::unexpected("curl_easy_init failed");
    const std::string address = std::string(config::kGameSiteOrigin) + "/control/retener-trozos";
    // curl takes a non-const pointer but copies the data under CURL_BLOB_COPY, so the constant is
    // only read.
    curl_blob ca{const_cast<char*>(config::kExtraCaPem.data()), config::kExtraCaPem.size(),
                 CURL_BLOB_COPY};
    curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
    // Setting the post fields is what turns the request into a POST.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
    // Loopback only, whatever proxy the environment names.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10'000L);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        return std::unexpected(address + ": " + curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // curl reports CURLE_OK for any complete HTTP answer, error statuses included, so a 404 gets
    // this far and is turned into an error only here.
    if (status != 204) {
        return std::unexpected(address + " answered " + std::to_string(status) +
                               " (does this devportal hold game data?)");
    }
    return {};
}

}  // namespace bench_relay
