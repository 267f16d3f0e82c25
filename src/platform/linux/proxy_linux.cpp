/*
 * Reports that the system stores no proxy settings, on every call.
 */
#include "platform/proxy.hpp"

namespace kestrune::platform {

std::optional<InternetSettings> internet_settings() {
    return std::nullopt;
}

}  // namespace kestrune::platform
