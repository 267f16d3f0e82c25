// A second launcher reading the settings in a loop: reads them from the settings root named by
// its first argument, makes the file named by its second after the first read, reads on until a
// file appears at its third, then writes "<reads> <reads that gave fullscreen off>" to its
// fourth. The Windows tests save records with
// fullscreen on meanwhile from another process; the defaults have it off.
#include <filesystem>
#include <fstream>

#include "app/settings/settings.hpp"
#include "platform/paths.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    namespace fs = std::filesystem;
    using namespace kestrune;
    platform::override_user_settings_root(argv[1]);
    const fs::path stop = argv[3];
    long reads = 0;
    long torn = 0;
    do {
        ++reads;
        if (!app::settings::read_settings().pantalla_completa) ++torn;
        if (reads == 1) std::ofstream(argv[2], std::ios::binary) << "leyendo";
    } while (!fs::exists(stop));
    std::ofstream(argv[4], std::ios::binary) << reads << ' ' << torn;
    return 0;
}
