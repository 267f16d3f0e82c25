#include "platform/system.hpp"

namespace kestrune::platform {

std::string_view operating_system_name() {
    return "linux";
}

}  // namespace kestrune::platform
