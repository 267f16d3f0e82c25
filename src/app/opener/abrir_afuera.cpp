#include "app/opener/abrir_afuera.hpp"

#include <utility>

#include "url/url.hpp"

namespace kestrune::app {

std::expected<std::string, std::string> address_to_open_outside(std::string_view url) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));

    // Only web addresses go to the browser: other schemes would reach other handlers (mail,
    // files, scripts). Credentials are refused because they can disguise the real host
    // ("https://kestrune.ar@elsewhere/").
    const bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
    if (!web || !parsed->username().empty() || !parsed->password().empty() || !parsed->has_host()) {
        return std::unexpected(std::string(kAddressRefused));
    }
    // The written-out form is what gets opened, so the limit applies to it, not to the input.
    std::string href = parsed->href();
    if (href.size() > kMaxOutsideAddressBytes) return std::unexpected(std::string(kAddressRefused));
    return href;
}

std::expected<void, std::string> abrir_afuera(std::string_view url, const AddressOpener& open) {
    const auto address = address_to_open_outside(url);
    if (!address) return std::unexpected(address.error());
    return open(*address);
}

}  // namespace kestrune::app
