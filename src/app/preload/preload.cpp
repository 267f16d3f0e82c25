#include "app/preload/preload.hpp"

#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "app/config/config.hpp"
#include "app/preload/avance.hpp"
#include "app/windows.hpp"
#include "url/url.hpp"

namespace kestrune::app {

namespace {

constexpr std::size_t kMaxErrorCodePoints = 200;

// The normalised address without its fragment; nothing for text that does not parse.
std::optional<std::string> without_fragment(std::string_view address) {
    auto parsed = url::Url::parse(address);
    if (!parsed) return std::nullopt;
    parsed->set_hash("");
    return parsed->href();
}

// Destroys the window that made the final report, from a task, so that its call is answered
// first. The window is marked now, by a listener of its own: the task destroys it only while it
// lives, never a newer preload window that took the label meanwhile (a repair in between).
void destroy_calling_window_later(shell::Shell& shell) {
    // Written by the listener and read by the task's main-thread step: no lock needed.
    auto gone = std::make_shared<bool>(false);
    // The caller is the window labelled "precarga" right now: inline commands run during the
    // handling of the call. No window means it has already gone.
    if (!shell.on_window_destroyed(kPreloadLabel, [gone] { *gone = true; })) return;
    shell.spawn([&shell, gone] {
        shell::on_main(shell, [&gone](shell::Shell& s) {
            if (!*gone) (void)s.destroy(kPreloadLabel);
        });
    });
}

enum class Turn { Done, WaitForOldWindow };

}  // namespace

std::string preload_page_address() {
    return std::string(config::kGameSiteOrigin) + std::string(kPreloadPagePath);
}

shell::Navigation preload_navigation(const std::string& address) {
    static const std::optional<std::string> allowed = without_fragment(preload_page_address());
    const auto target = without_fragment(address);
    return target && allowed && *target == *allowed ? shell::Navigation::Allow
                                                    : shell::Navigation::Cancel;
}

shell::WindowAttributes preload_window_attributes(bool reparar) {
    shell::WindowAttributes attributes;
    attributes.label = kPreloadLabel;
    attributes.title = config::kProductName;
    attributes.visible = false;
    attributes.focused = false;
    attributes.on_taskbar = false;
    attributes.page_prompts = false;  // a hidden window: nobody could answer one
    attributes.address = preload_page_address() + (reparar ? std::string(kRepairFragment) : "");
    attributes.on_navigation = preload_navigation;
    return attributes;
}

CommandResult precarga(CommandContext& context) {
    auto reparar = context.args.boolean("reparar");
    if (!reparar) return std::unexpected(reparar.error());

    // Each turn looks and acts in one step on the main thread, so a preload window that another
    // call opens meanwhile is seen, not collided with. Only a repair takes more than one turn: it
    // destroys the window in its way and waits, here on the worker, until that window is gone.
    for (;;) {
        auto gone = std::make_shared<std::promise<void>>();
        std::future<void> gone_future = gone->get_future();
        auto turn = shell::on_main(
            context.shell, [&](shell::Shell& shell) -> std::expected<Turn, std::string> {
                // The launcher window may have closed since the call: its listener, which ends
                // the preload with it, has already run, so a preload window opened now would
                // keep the process alive, unseen, until its download ended.
                if (!shell.has_window(kLauncherLabel)) return Turn::Done;
                if (!shell.has_window(kPreloadLabel)) {
                    auto created = shell.create_window(preload_window_attributes(*reparar));
                    if (!created) return std::unexpected(std::move(created.error()));
                    return Turn::Done;
                }
                if (!*reparar) return Turn::Done;
                if (!shell.on_window_destroyed(kPreloadLabel, [gone] { gone->set_value(); })) {
                    gone->set_value();
                }
                destroy_preload_window(shell);
                return Turn::WaitForOldWindow;
            });
        if (!turn) return std::unexpected(std::move(turn.error()));
        if (*turn == Turn::Done) return Json(nullptr);
        // wait(), not get(): a shell that drops its listeners unfired breaks the promise, and
        // that too ends the wait.
        gone_future.wait();
    }
}

CommandResult precarga_avance(CommandContext& context) {
    auto value = context.args.value("avance");
    if (!value) return std::unexpected(value.error());
    auto avance = decode_avance_precarga(**value);
    if (!avance) return std::unexpected(context.args.invalid("avance", avance.error()));
    // Checked whatever the permission table allows.
    if (context.window_label != kPreloadLabel) {
        return std::unexpected(std::string(kOnlyThePreloadWindow));
    }
    // A window asked to go may still call before it has gone: what it reports belongs to a
    // preload that has ended (cancelled, replaced by a repair, or ended by a final report), and
    // would be taken by the launcher page for the preload that replaces it.
    if (context.shell.is_closing(kPreloadLabel)) return Json(nullptr);
    if (avance->error) *avance->error = first_code_points(*avance->error, kMaxErrorCodePoints);
    // The shell's emit reports no failure: an event for a window that is gone reaches nobody.
    context.shell.emit(kLauncherLabel, kPreloadEvent, to_json(*avance));
    if (is_final(avance->fase)) destroy_calling_window_later(context.shell);
    return Json(nullptr);
}

}  // namespace kestrune::app
