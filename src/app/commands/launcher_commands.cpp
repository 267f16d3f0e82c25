/*
 * Connects the launcher's command names to the functions that do the work, and holds the shortest
 * of those bodies itself. A body returns JSON or an error text, which the command table turns into
 * the answer. Commands marked Inline finish before dispatch returns, while those marked Task go
 * through the shell's spawn.
 */
#include "app/commands/launcher_commands.hpp"

#include "app/config/config.hpp"
#include "app/game/game_window.hpp"
#include "app/portal/portal.hpp"
#include "app/preload/preload.hpp"
#include "app/settings/settings.hpp"
#include "app/update/actualizar.hpp"
#include "app/windows.hpp"

namespace kestrune::app {

namespace {

CommandResult version(CommandContext&) {
    return Json(std::string(config::kVersion));
}

CommandResult leer_ajustes(CommandContext&) {
    return settings::to_json(settings::read_settings());
}

CommandResult guardar_ajustes(CommandContext& context) {
    // Each step runs only if the one before succeeded, so a value that fails to decode is never
    // saved. A decoding error goes through invalid() to name the argument, value() has done that
    // for its own errors, and a saving error is passed on as it stands.
    auto value = context.args.value("ajustes");
    if (!value) return std::unexpected(value.error());
    auto ajustes = settings::decode_value(**value);
    if (!ajustes) return std::unexpected(context.args.invalid("ajustes", ajustes.error()));
    if (auto saved = settings::save_settings(*ajustes); !saved) {
        return std::unexpected(saved.error());
    }
    // Success without a result is answered with JSON null.
    return Json(nullptr);
}

CommandResult cancelar_precarga(CommandContext& context) {
    destroy_preload_window(context.shell);
    return Json(nullptr);
}

}  // namespace

void add_launcher_commands(CommandTable& table, CommandDependencies dependencies) {
    table.add("version", Runs::Inline, version);
    table.add("estado", Runs::Task, estado);
    table.add("novedades", Runs::Task, novedades);
    table.add("actualizar", Runs::Task, actualizar);
    table.add("leer_ajustes", Runs::Inline, leer_ajustes);
    table.add("guardar_ajustes", Runs::Inline, guardar_ajustes);
    table.add("cancelar_precarga", Runs::Inline, cancelar_precarga);
    table.add("precarga", Runs::Task, precarga);
    table.add("precarga_avance", Runs::Inline, precarga_avance);
    // The game window sends addresses outside with the same opener as abrir_afuera.
    table.add("jugar", Runs::Task, game::jugar_command(dependencies.open_address));
    table.add("pantalla_completa", Runs::Inline, game::pantalla_completa);
    // This must stay after the registration of jugar: open_address is moved into the lambda here,
    // and a later use would find a moved-from opener.
    table.add(
        "abrir_afuera", Runs::Inline,
        [open = std::move(dependencies.open_address)](CommandContext& context) -> CommandResult {
            auto url = context.args.string("url");
            if (!url) return std::unexpected(url.error());
            if (auto opened = abrir_afuera(*url, open); !opened) {
                return std::unexpected(opened.error());
            }
            return Json(nullptr);
        });
}

}  // namespace kestrune::app
