// The window shell on Win32 and Microsoft Edge WebView2. Only this backend includes the SDK.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "shell/shell_options.hpp"
#include "shell/startup_failure.hpp"

namespace kestrune::shell {

class WebView2Shell final : public Shell {
  public:
    // Loads WebView2Loader.dll from `loader_folder` (the program's own folder when empty),
    // checks that a runtime is installed and starts the one environment every window shares,
    // with `options.browser_arguments`. Error: what failed, with the engine's text.
    static std::expected<std::unique_ptr<WebView2Shell>, std::string> create(
        ShellOptions options, const std::filesystem::path& loader_folder = {});
    ~WebView2Shell() override;

    // Shows `failure` in a message box titled Kestrune and returns once the player has closed
    // it; does nothing when startup_dialog_wanted() says no. When the runtime is missing or too
    // old, the box says that instead and offers Microsoft's runtime page, which `open` hands to
    // the system if the player says yes.
    static void tell_startup_failure(const std::string& failure, const AddressOpener& open,
                                     const std::filesystem::path& loader_folder = {});

    // Runs the message loop: `on_start` runs first, inside the loop; the loop ends when the last
    // window is gone, and run() returns 0. A failed `on_start` ends the loop with its status.
    int run(std::move_only_function<int(WebView2Shell&)> on_start);
    // Ends the loop from the main thread with `status`.
    void quit(int status);

    void post(std::move_only_function<void()> task) override;
    void spawn(std::move_only_function<void()> task) override;
    bool on_main_thread() const override;
    void emit(std::string_view label, std::string_view event, Json payload) override;
    void send(const Channel& channel, Json message) override;

    // Waits, dispatching the loop's messages, until the web view exists and holds the bridge and
    // the initialization script, so that a failure is known when it returns.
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
    explicit WebView2Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::shell
