// A tinyproxy process on 127.0.0.1 for tests of proxy handling, logging each request line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kestrune::testing {

class Tinyproxy {
  public:
    // Starts `tinyproxy -d` on a free port, allowing CONNECT to `connect_port` only, and waits
    // (at most 5 s) until it accepts connections.
    explicit Tinyproxy(int connect_port);
    ~Tinyproxy();  // ends the process and removes its folder
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool ready() const { return ready_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // How many CONNECT requests for `authority` ("host:port") the proxy has logged.
    int connects_to(const std::string& authority) const;

  private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace kestrune::testing
