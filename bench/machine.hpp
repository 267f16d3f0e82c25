// What the benchmarks print about the machine beside their figures: the cores, the load, the
// memory, and what the web engine renders with. At-rest memory in particular depends on the
// renderer: a web view composited with OpenGL maps the GL driver (a GPU's, or Mesa's llvmpipe
// in software) and holds its buffers, one painted by the engine alone maps none of it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

inline std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The render nodes of the machine's GPUs (/dev/dri/renderD*), "none" without any.
inline std::string render_nodes() {
    std::string nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        if (!nodes.empty()) nodes += ",";
        nodes += name;
    }
    return nodes.empty() ? "none" : nodes;
}

// The environment variables that choose the engine's renderer, those that are set.
inline std::string renderer_environment() {
    std::string set;
    for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                             "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "LIBGL_ALWAYS_SOFTWARE",
                             "GALLIUM_DRIVER", "GDK_BACKEND", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name)) {
            set += std::string(set.empty() ? "" : " ") + name + "=" + value;
        }
    }
    return set.empty() ? "none of the renderer's variables set" : set;
}

inline std::string machine_line() {
    std::ifstream meminfo("/proc/meminfo");
    std::string label;
    std::uint64_t total_kib = 0;
    meminfo >> label >> total_kib;
    std::ostringstream line;
    line << std::thread::hardware_concurrency() << " cores, " << total_kib / (1024 * 1024)
         << " GiB, load average " << load_average() << ", GPU render nodes: " << render_nodes()
         << ", " << renderer_environment();
    return line.str();
}

// Whether a mapped file is part of a GL driver stack (Mesa's, a GPU vendor's, or LLVM that
// Mesa's software renderer compiles with).
inline bool is_graphics_driver(std::string_view path) {
    for (std::string_view part : {"_dri.so", "libgallium", "libLLVM", "libGLX_", "libEGL_",
                                  "libGLESv2", "libvulkan", "nvidia", "/dev/dri/", "libgbm"}) {
        if (path.find(part) != std::string_view::npos) return true;
    }
    return false;
}

// The PSS of a process's mappings of GL driver files and devices, in bytes.
inline std::uint64_t graphics_driver_bytes(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::uint64_t bytes = 0;
    bool driver = false;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's first line starts with its address range in hex, "0-f..."; its fields
        // ("Pss:") start with a capital.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            !(line[0] >= 'A' && line[0] <= 'Z')) {
            const auto slash = line.find('/');
            driver = slash != std::string::npos && is_graphics_driver(line.substr(slash));
        } else if (driver && line.starts_with("Pss:")) {
            bytes += std::stoull(line.substr(4)) * 1024;
        }
    }
    return bytes;
}

// Whether a process maps a GPU device (/dev/dri/*): its web view renders on a GPU, not in
// software.
inline bool maps_gpu_device(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/dev/dri/") != std::string::npos) return true;
    }
    return false;
}

// What a program's processes map of the graphics stack: a GPU device, a GL driver without one
// (Mesa's llvmpipe; the engine maps it even where it never composites, so its size, not its
// presence, tells the renderer apart), or neither.
inline std::string renderer_of(std::uint64_t driver_bytes, bool gpu) {
    if (gpu) return "GPU";
    return driver_bytes > 0 ? "GL driver without a GPU" : "no GL";
}

}  // namespace bench
