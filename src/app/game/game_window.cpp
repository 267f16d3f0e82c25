#include "app/game/game_window.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/config/config.hpp"
#include "app/game/game_page_script.hpp"
#include "app/windows.hpp"
#include "url/url.hpp"

namespace kestrune::app::game {

namespace {

// One counter for the whole process: a number is never given twice, even when its window
// could not be built.
std::atomic<std::uint64_t> game_window_counter{0};

std::string next_label() {
    const std::uint64_t number = game_window_counter.fetch_add(1) + 1;
    return std::string(kGameLabelPrefix) + std::to_string(number);
}

}  // namespace

const std::string& game_site_hostname() {
    static const std::string hostname = [] {
        auto origin = url::Url::parse(config::kGameSiteOrigin);
        if (!origin || !origin->has_host()) {
            std::fprintf(stderr, "kestrune: the built-in game site origin does not parse\n");
            std::abort();
        }
        return origin->hostname();
    }();
    return hostname;
}

shell::Navigation navigation_rule(std::string_view address, std::string_view game_hostname,
                                  const AddressOpener& open) {
    if (auto parsed = url::Url::parse(address);
        parsed && parsed->scheme() == "https" && parsed->hostname() == game_hostname) {
        return shell::Navigation::Allow;
    }
    if (address == "about:blank") return shell::Navigation::Allow;
    if (auto outside = address_to_open_outside(address)) (void)open(*outside);
    return shell::Navigation::Cancel;
}

namespace {

// Characters a page could use to make the title lie or the window manager misbehave: C0
// controls and DEL (an escape sequence, a line break), and the bidirectional embeddings,
// overrides and isolates (a right-to-left override turns "exe.txt" around).
bool is_dropped_from_titles(UChar32 c) {
    return (c >= 0 && c < 0x20) || c == 0x7F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string window_title(std::string_view page_title) {
    // Ill-formed bytes count as one code point each and are neither white space nor dropped.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page_title.data());
    // No code point takes more than 4 bytes, so the rest of a long title is never looked at.
    const auto length =
        static_cast<std::int32_t>(std::min(page_title.size(), kTitleCodePoints * 4));
    std::int32_t end = 0;
    bool only_white_space = true;
    std::string title;
    for (std::size_t taken = 0; taken < kTitleCodePoints && end < length; ++taken) {
        const std::int32_t start = end;
        UChar32 c;
        U8_NEXT(bytes, end, length, c);
        if (is_dropped_from_titles(c)) continue;
        if (c < 0 || !u_isUWhiteSpace(c)) only_white_space = false;
        title += page_title.substr(static_cast<std::size_t>(start),
                                   static_cast<std::size_t>(end - start));
    }
    if (only_white_space) return std::string(config::kProductName);
    return title;
}

shell::WindowAttributes game_window_attributes(shell::Shell& shell, std::string label,
                                               const settings::Ajustes& ajustes,
                                               AddressOpener open) {
    shell::WindowAttributes attributes;
    attributes.label = std::move(label);
    attributes.address = std::string(config::kGameSiteOrigin) + "/";
    attributes.title = config::kProductName;
    attributes.inner_size = kInnerSize;
    attributes.minimum_size = kMinimumSize;
    attributes.resizable = true;
    attributes.maximizable = true;
    attributes.visible = true;
    attributes.focused = true;
    attributes.on_taskbar = true;
    attributes.fullscreen = ajustes.pantalla_completa;
    attributes.maximized = !ajustes.pantalla_completa;
    attributes.initialization_script = game_page_script(config::kVersion, game_site_hostname());
    // The rule is asked inside the engine's navigation handler, where starting a browser (which
    // may run a modal loop) must not happen: the address goes outside once the handler is done.
    attributes.on_navigation = [&shell, open = std::move(open)](const std::string& address) {
        return navigation_rule(address, game_site_hostname(), [&](const std::string& outside) {
            shell.post([open, outside] { (void)open(outside); });
            return std::expected<void, std::string>{};
        });
    };
    attributes.on_title_changed = [&shell, label = attributes.label](const std::string& title) {
        (void)shell.set_title(label, window_title(title));
    };
    return attributes;
}

void restore_launcher(shell::Shell& shell, std::string_view label) {
    for (const auto& other : shell.window_labels()) {
        if (other != label && other.starts_with(kGameLabelPrefix)) return;
    }
    if (!shell.has_window(kLauncherLabel)) return;
    (void)shell.unminimize(kLauncherLabel);
    (void)shell.show(kLauncherLabel);
    (void)shell.focus(kLauncherLabel);
}

CommandResult jugar(CommandContext& context, const AddressOpener& open) {
    shell::Shell& shell = context.shell;
    shell::on_main(shell, [](shell::Shell& s) { destroy_preload_window(s); });
    const settings::Ajustes ajustes = settings::read_settings();
    std::string label = next_label();
    shell::WindowAttributes attributes = game_window_attributes(shell, label, ajustes, open);

    return shell::on_main(shell, [&](shell::Shell& s) -> CommandResult {
        if (auto created = s.create_window(std::move(attributes)); !created) {
            return std::unexpected(created.error());
        }
        (void)s.on_window_destroyed(label, [&s, label] { restore_launcher(s, label); });
        if (ajustes.minimizar_al_jugar && s.has_window(kLauncherLabel)) {
            (void)s.minimize(kLauncherLabel);
        }
        return Json(nullptr);
    });
}

CommandBody jugar_command(AddressOpener open) {
    return [open = std::move(open)](CommandContext& context) { return jugar(context, open); };
}

CommandResult pantalla_completa(CommandContext& context) {
    auto fullscreen = context.shell.is_fullscreen(context.window_label);
    if (!fullscreen) return std::unexpected(fullscreen.error());
    if (auto set = context.shell.set_fullscreen(context.window_label, !*fullscreen); !set) {
        return std::unexpected(set.error());
    }
    return Json(nullptr);
}

}  // namespace kestrune::app::game
