// The window shell on GTK 3 and WebKitGTK 4.1. Only this backend includes toolkit headers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "shell/shell_options.hpp"
#include "shell/startup_failure.hpp"

namespace kestrune::shell {

class GtkShell final : public Shell {
  public:
    // Fails when there is no display or the web engine cannot be set up.
    static std::expected<std::unique_ptr<GtkShell>, std::string> create(ShellOptions options);
    ~GtkShell() override;

    // Shows `failure` in a message dialog titled Kestrune and returns once the player has
    // closed it; does nothing without a display or when startup_dialog_wanted() says no. The
    // engine comes with the package here, so there is nothing to offer installing.
    static void tell_startup_failure(const std::string& failure, const AddressOpener& open);

    // Runs the main loop: `on_start` runs first, inside the loop; the loop ends when the last
    // window is gone, and run() returns 0. A failed `on_start` ends the loop with its status.
    int run(std::move_only_function<int(GtkShell&)> on_start);
    // Ends the loop from the main thread with `status`.
    void quit(int status);

    // For tests and benchmarks: runs `body` as an async JavaScript function in the window's
    // page and hands back its awaited result as JSON text, or the exception's message.
    void run_javascript(
        std::string_view label, std::string_view body,
        std::move_only_function<void(std::expected<std::string, std::string>)> done);

    void post(std::move_only_function<void()> task) override;
    void spawn(std::move_only_function<void()> task) override;
    bool on_main_thread() const override;
    void emit(std::string_view label, std::string_view event, Json payload) override;
    void send(const Channel& channel, Json message) override;

    std::expected<void, std::string> create_window(WindowAttributes attributes) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> minimize(std::string_view label) override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::expected<void, std::string> destroy(std::string_view label) override;
    bool is_closing(std::string_view label) const override;
    std::expected<bool, std::string> is_fullscreen(std::string_view label) const override;
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override;
    std::expected<void, std::string> set_title(std::string_view label,
                                               std::string_view title) override;
    std::expected<void, std::string> on_window_destroyed(
        std::string_view label, std::move_only_function<void()> listener) override;

    struct Impl;

  private:
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::shell
