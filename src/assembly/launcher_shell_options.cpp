/*
 * Fills the shell's options from the configuration constants and connects its callbacks to the
 * app: authorization asks the permission table, calls go to the command table and downloads to the
 * opener. The callbacks run after this function has returned, so whatever they hold by reference
 * must live on.
 */
#include "assembly/launcher_shell_options.hpp"

#include "app/assets/app_origin.hpp"
#include "app/config/config.hpp"
#include "app/config/permissions.hpp"
#include "app/config/trust.hpp"
#include "url/url.hpp"

namespace kestrune::assembly {

shell::ShellOptions make_launcher_shell_options(const app::CommandTable& commands,
                                                app::AddressOpener open_outside) {
    const auto& permissions = config::PermissionTable::built_in();

    shell::ShellOptions options;
    options.identifier = config::kIdentifier;
    options.app_scheme = app::serve_app_request;
    // `permissions` is itself a reference, so the capture reaches the table and not a local that
    // ends on return.
    options.authorize = [&permissions](std::string_view command, std::string_view label,
                                       std::string_view origin) {
        return permissions.is_allowed(command, label, origin);
    };
    options.refusal_text = config::refusal_text;
    options.handle_call = [&commands](shell::Shell& shell, shell::Call call) {
        commands.dispatch(shell, std::move(call));
    };
    // The browser has its own download manager; a blob: or data: download has no address it
    // could open, and goes nowhere.
    options.on_download = [open = std::move(open_outside)](std::string_view address) {
        static_cast<void>(app::abrir_afuera(address, open));
    };
    options.browser_arguments = config::kBrowserArguments;
    // Without an extra certificate both options keep their defaults; otherwise it is paired with
    // the host names of these two origins.
    if (!config::kExtraServerCertificatePem.empty()) {
        options.extra_certificate_pem = config::kExtraServerCertificatePem;
        for (auto origin : {config::kGameSiteOrigin, config::kPortalOrigin}) {
            options.extra_certificate_hosts.push_back(url::Url::parse(origin)->hostname());
        }
    }
    return options;
}

}  // namespace kestrune::assembly
