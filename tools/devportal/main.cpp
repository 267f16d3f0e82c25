// The local development portal and game site: two HTTPS listeners on loopback that stand in for
// the maker's two origins while the launcher is developed, demonstrated and tested.
#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "frame.hpp"
#include "game_site.hpp"
#include "options.hpp"
#include "portal.hpp"
#include "request_log.hpp"
#include "stopping.hpp"

namespace kestrune::devportal {

namespace {

std::unique_ptr<httplib::SSLServer> make_server(const Options& options) {
    auto server =
        std::make_unique<httplib::SSLServer>(options.certificate.c_str(), options.key.c_str());
    if (!server->is_valid()) return nullptr;
    // Only SO_REUSEADDR: the library's default, SO_REUSEPORT, would let a second devportal bind
    // the same port and silently share the traffic with this one.
    server->set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Room for many hanging or slow requests and browser keep-alive connections at once.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    return server;
}

// A client that does not trust the certificate ends the handshake with a fatal alert, before any
// request: say so in the log, or a launcher built without the development CA would look idle.
void report_handshake_alert(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
    if (!SSL_in_init(ssl)) return;
    const auto* origin =
        static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    std::printf("devportal: %s: the client ended the TLS handshake: %s\n",
                origin ? origin->c_str() : "?", SSL_alert_desc_string_long(value));
    std::fflush(stdout);
}

void report_handshake_alerts(httplib::SSLServer& server, const std::string& origin) {
    SSL_CTX_set_app_data(server.ssl_context(), const_cast<std::string*>(&origin));
    SSL_CTX_set_info_callback(server.ssl_context(), report_handshake_alert);
}

// The bound port, or -1.
int bind(httplib::Server& server, const char* host, int port) {
    if (port == 0) return server.bind_to_any_port(host);
    return server.bind_to_port(host, port) ? port : -1;
}

// Written beside the target and renamed, so a waiter never reads half of it.
bool write_ready_file(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::path partial = path;
    partial += ".partial";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << contents;
        if (!file.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

int run(const Options& options) {
    // SIGINT and SIGTERM are taken by sigwait below; blocked here, before any thread exists, so
    // that every thread inherits the mask and none of them is interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that leaves in the middle of an answer must not kill the server.
    std::signal(SIGPIPE, SIG_IGN);

    auto game = make_server(options);
    auto portal = make_server(options);
    if (!game || !portal) {
        std::fprintf(stderr,
                     "devportal: cannot load the certificate %s or its key %s (build the "
                     "kestrune_devcerts target, or pass --cert and --key)\n",
                     options.certificate.c_str(), options.key.c_str());
        return 1;
    }
    int game_port = bind(*game, "127.0.0.1", options.game_port);
    int portal_port = game_port < 0 ? -1 : bind(*portal, "127.0.0.1", options.portal_port);
    if (game_port < 0 || portal_port < 0) {
        std::fprintf(stderr, "devportal: cannot listen on 127.0.0.1:%d (already in use?)\n",
                     game_port < 0 ? options.game_port : options.portal_port);
        return 1;
    }
    // "localhost" may resolve to ::1 first: answer there too, on the same port, when the system
    // has IPv6 loopback. Without it clients fall back to 127.0.0.1 by themselves.
    auto portal_v6 = make_server(options);
    if (bind(*portal_v6, "::1", portal_port) < 0) portal_v6.reset();

    const std::string game_origin = "https://127.0.0.1:" + std::to_string(game_port);
    const std::string portal_origin = "https://localhost:" + std::to_string(portal_port);
    const RequestLog game_log(game_origin);
    const RequestLog portal_log(portal_origin);
    Stopping stopping;
    ChunkHold chunk_hold;

    report_handshake_alerts(*game, game_origin);
    report_handshake_alerts(*portal, portal_origin);
    if (portal_v6) report_handshake_alerts(*portal_v6, portal_origin);
    install_game_site(*game, {portal_origin, std::uint64_t(options.game_data_mb) * 1024 * 1024},
                      game_log, chunk_hold);
    game_log.attach(*game);
    std::vector<httplib::Server*> portals{portal.get()};
    if (portal_v6) portals.push_back(portal_v6.get());
    for (httplib::Server* server : portals) {
        install_portal(*server, {options.scenario, options.manifest, game_origin}, portal_log,
                       stopping);
        install_frame(*server);
        // Files of the mount are answered before any route.
        if (options.downloads &&
            !server->set_mount_point("/descargas/windows", *options.downloads)) {
            std::fprintf(stderr, "devportal: --downloads: no folder %s\n",
                         options.downloads->c_str());
            return 2;
        }
        portal_log.attach(*server);
    }

    std::vector<httplib::Server*> servers{game.get()};
    servers.insert(servers.end(), portals.begin(), portals.end());
    std::vector<std::thread> threads;
    for (httplib::Server* server : servers) {
        threads.emplace_back([server] { server->listen_after_bind(); });
    }
    // The sockets accept already; waiting for the accept loops also guarantees that stop()
    // below finds them running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (httplib::Server* server : servers) {
        while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::printf("devportal: game site %s (game data %d MB)\ndevportal: portal %s (scenario %s)\n",
                game_origin.c_str(), options.game_data_mb, portal_origin.c_str(),
                std::string(name_of(options.scenario)).c_str());
    std::fflush(stdout);
    bool ready = true;
    if (options.ready_file) {
        ready = write_ready_file(*options.ready_file,
                                 "game_site " + game_origin + "\nportal " + portal_origin + "\n");
        if (!ready)
            std::fprintf(stderr, "devportal: cannot write %s\n", options.ready_file->c_str());
    }

    int signal = 0;
    if (ready) {
        while (sigwait(&signals, &signal) != 0) {
        }
    }

    stopping.request();
    chunk_hold.stop();
    for (httplib::Server* server : servers)
        server->stop();
    for (std::thread& thread : threads)
        thread.join();
    if (!ready) return 1;
    // A stale ready file would tell the next waiter that a stopped server is up.
    std::error_code ignored;
    if (options.ready_file) std::filesystem::remove(*options.ready_file, ignored);
    std::printf("devportal: stopped (%s)\n", strsignal(signal));
    return 0;
}

}  // namespace

}  // namespace kestrune::devportal

int main(int argc, char** argv) {
    using namespace kestrune::devportal;
    // One line at a time, even into a pipe or a file, so that watchers see each request.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto options = parse_options(std::span<char* const>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "devportal: %s\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return run(*options);
}
