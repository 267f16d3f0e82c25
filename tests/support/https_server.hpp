// HTTPS and plain HTTP servers on loopback for tests; the HTTPS one has a certificate made for
// 127.0.0.1 and localhost.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

namespace kestrune::testing {

// A self-signed certificate for 127.0.0.1 and localhost, made once per test process with the
// openssl tool in a temporary folder.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
    static const TestCertificate& get();
    // The certificate as PEM text.
    std::string pem() const;
};

class HttpsServer {
  public:
    HttpsServer();
    // Serves with another certificate and key (PEM files), such as the development portal's.
    HttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Add routes before start(); start() binds a free port on 127.0.0.1 and serves on a thread.
    httplib::SSLServer& routes() { return server_; }
    void start();
    int port() const { return port_; }
    // "https://127.0.0.1:<port>" or, with `host` "localhost", "https://localhost:<port>".
    std::string origin(const std::string& host = "127.0.0.1") const;

  private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

// A plain HTTP server on loopback, for what must never be reached over http.
class HttpServer {
  public:
    HttpServer() = default;
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    httplib::Server& routes() { return server_; }
    void start();
    // "http://127.0.0.1:<port>".
    std::string origin() const;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kestrune::testing
