// Writes the installer kind that this executable's own marker names ("nsis", "msi", "unknown")
// to the file named by its one argument. The Windows tests mark copies of it.
#include <fstream>

#include "app/update/installer_kind.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace kestrune::app::update;
    std::ofstream(argv[1], std::ios::binary)
        << kind_name(running_installer_kind(OperatingSystem::Windows));
    return 0;
}
