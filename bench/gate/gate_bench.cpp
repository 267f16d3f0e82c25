// The main-frame gate's question, as a web process asks it before each main-frame document
// request: connect once, then send the page and address and wait for the one-byte answer from
// the shell's main loop (here a loop of its own on another thread, the decision a constant).
// This is the delay the gate adds to each main-frame navigation.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "shell/gtk/navigation_gate_server.hpp"
#include "shell/gtk/web_process/main_frame_gate.hpp"

using namespace kestrune::shell;

namespace {

class ServerOnItsOwnLoop {
  public:
    ServerOnItsOwnLoop() {
        std::promise<std::string> path;
        auto ready = path.get_future();
        thread_ = std::thread([this, &path] {
            g_main_context_push_thread_default(context_);
            auto server =
                NavigationGateServer::start([](std::uint64_t, const std::string&) { return true; });
            path.set_value(server ? (*server)->socket_path() : "");
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        socket_path_ = ready.get();
    }
    ~ServerOnItsOwnLoop() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    const std::string& socket_path() const { return socket_path_; }

  private:
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::string socket_path_;
    std::thread thread_;
};

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void BM_GateQuestion(benchmark::State& state) {
    ServerOnItsOwnLoop server;
    const int fd = connect_to(server.socket_path());
    if (fd < 0) {
        state.SkipWithError("cannot connect to the gate");
        return;
    }
    const std::string query =
        gate::encode_query(7, "https://juego.kestrune.ar/mundo/3?desde=lanzador#inicio");
    for (auto _ : state) {
        if (send(fd, query.data(), query.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(query.size())) {
            state.SkipWithError("send failed");
            break;
        }
        unsigned char answer = 0;
        if (recv(fd, &answer, 1, 0) != 1 || answer != gate::kAllow) {
            state.SkipWithError("no answer");
            break;
        }
    }
    close(fd);
}
BENCHMARK(BM_GateQuestion)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
