#include "app/launcher_app.hpp"

#include <cstdio>

#include "app/config/config.hpp"
#include "app/update/actualizar.hpp"
#include "app/windows.hpp"

namespace kestrune::app {

shell::WindowAttributes launcher_window_attributes() {
    return launcher_window_attributes(running_target().kind);
}

shell::WindowAttributes launcher_window_attributes(update::InstallerKind kind) {
    using config::LauncherWindow;
    shell::WindowAttributes attributes;
    attributes.label = LauncherWindow::kLabel;
    attributes.title = LauncherWindow::kTitle;
    attributes.inner_size = {LauncherWindow::kWidth, LauncherWindow::kHeight};
    attributes.resizable = false;
    attributes.maximizable = false;
    attributes.centered = true;
    attributes.visible = true;
    attributes.focused = true;
    // The launcher page is the program's own: no engine menu, and a dropped file would replace
    // it (the launcher window has no navigation rule).
    attributes.context_menu = false;
    attributes.file_drop = false;
    attributes.page_zoom = false;  // the page is drawn for its fixed window
    // The page stays open beside the game for hours and changes once a minute: painted by the
    // engine itself it holds about a hundred megabytes less than with compositing layers.
    attributes.graphics_acceleration = false;
    // A copy the system's package manager installed is updated by it: the page names it in the
    // footer, where it would otherwise search for updates.
    if (const auto manager = update::package_manager(kind)) {
        attributes.initialization_script =
            "Object.defineProperty(window, '__KESTRUNE_GESTOR_DE_PAQUETES__', {value: " +
            Json(std::string(*manager)).dump() + "});";
    }
    attributes.address = std::string(config::kAppOrigin) + "/" + std::string(LauncherWindow::kPage);
    return attributes;
}

void install_setup_step(shell::Shell& shell) {
    if (!shell.has_window(kLauncherLabel)) return;
    (void)shell.on_window_destroyed(kLauncherLabel, [&shell] { destroy_preload_window(shell); });
}

int start_launcher(shell::Shell& shell,
                   const std::function<void(const std::string& failure)>& tell_player) {
    if (auto created = shell.create_window(launcher_window_attributes()); !created) {
        std::fprintf(stderr, "%s: %s\n", kStartupFailure.data(), created.error().c_str());
        std::fflush(stderr);
        if (tell_player) tell_player(created.error());
        return 1;
    }
    install_setup_step(shell);
    return 0;
}

}  // namespace kestrune::app
