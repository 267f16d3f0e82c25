#include "platform/machine_identity.hpp"

namespace kestrune::platform {

std::optional<std::string> machine_identifier() {
    return machine_identifier_in_file("/etc/machine-id");
}

}  // namespace kestrune::platform
