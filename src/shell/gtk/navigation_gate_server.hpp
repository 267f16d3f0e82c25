// The shell's end of the main-frame gate: a Unix socket in a folder only this user can enter,
// where the engine's web processes ask, before each main-frame document request leaves, whether
// the page may load the address. Questions are answered on the main loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kestrune::shell {

class NavigationGateServer {
  public:
    // `allows(page_id, address)` runs on the main loop, one question at a time.
    using Decision = std::function<bool(std::uint64_t page_id, const std::string& address)>;

    static std::expected<std::unique_ptr<NavigationGateServer>, std::string> start(Decision allows);
    ~NavigationGateServer();

    // The folder that holds the socket, which the web processes' sandbox must show them.
    const std::string& folder() const;
    const std::string& socket_path() const;

    struct Impl;

  private:
    explicit NavigationGateServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::shell
