#include <gio/gio.h>

#include <memory>

#include "platform/opener.hpp"

namespace kestrune::platform {
namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace

std::expected<void, std::string> open_address_with_desktop(const std::string& address) {
    // GIO finds the default handler through mimeapps.list (x-scheme-handler/<scheme>) and spawns
    // it; without a launch context there is no startup notification, which a browser does not
    // need. The call returns as soon as the handler has been spawned.
    GError* raw_error = nullptr;
    const gboolean launched =
        g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw_error);
    const ErrorPtr error(raw_error);
    if (launched) return {};
    if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
        return std::unexpected(std::string(error->message));
    }
    // GIO always sets an error when it fails; this only keeps the page from getting an empty text.
    return std::unexpected(std::string("the desktop could not open the address"));
}

}  // namespace kestrune::platform
