#include "support/https_server.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace kestrune::testing {
namespace {

// Removes the certificate's folder when the process that made it ends (a forked child that
// exits leaves it to its parent).
struct RemovedAtExit {
    std::filesystem::path folder;
    pid_t owner = getpid();
    ~RemovedAtExit() {
        std::error_code ignored;
        if (getpid() == owner) std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

const TestCertificate& TestCertificate::get() {
    static const TestCertificate made = [] {
        char pattern[] = "/tmp/kestrune-cert-XXXXXX";
        std::filesystem::path folder = mkdtemp(pattern);
        TestCertificate certificate{folder / "server.pem", folder / "server.key"};
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
            certificate.key.string() + " -out " + certificate.certificate.string() +
            " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "test certificate: openssl failed\n");
            std::abort();
        }
        return certificate;
    }();
    static const RemovedAtExit cleanup{made.certificate.parent_path()};
    return made;
}

std::string TestCertificate::pem() const {
    std::ifstream file(certificate);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

HttpsServer::HttpsServer()
    : HttpsServer(TestCertificate::get().certificate, TestCertificate::get().key) {}

HttpsServer::HttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : server_(certificate.c_str(), key.c_str()) {}

namespace {

// Binds a free port on 127.0.0.1 and serves on `thread`. The socket is bound and listening at
// once: connections wait in its backlog until the thread accepts them. A stop() before the
// thread's loop runs would be lost and leave the destructor waiting for ever, so the loop is
// waited for here.
int serve_on_loopback(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port > 0 && !server.is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port;
}

void stop_serving(httplib::Server& server, std::thread& thread) {
    server.stop();
    if (thread.joinable()) thread.join();
}

}  // namespace

HttpsServer::~HttpsServer() {
    stop_serving(server_, thread_);
}

void HttpsServer::start() {
    port_ = serve_on_loopback(server_, thread_);
}

HttpServer::~HttpServer() {
    stop_serving(server_, thread_);
}

void HttpServer::start() {
    port_ = serve_on_loopback(server_, thread_);
}

std::string HttpServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsServer::origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
}

}  // namespace kestrune::testing
