#include "platform/system.hpp"

namespace kestrune::platform {

std::string_view operating_system_name() {
    return "windows";
}

}  // namespace kestrune::platform
