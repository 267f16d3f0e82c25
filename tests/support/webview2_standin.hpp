// The stand-in WebView2 runtime's exports (tests/windows/webview2_standin), for tests that drive
// it or read what the shell asked of it. The stand-in is loaded by the code under test.
#pragma once

#include <windows.h>

#include <filesystem>

namespace kestrune::testing {

inline std::filesystem::path standin_folder() {
    return KESTRUNE_WEBVIEW2_STANDIN_DIR;
}

// The export `name`, or null while the stand-in is not loaded.
template <typename Function>
Function standin(const char* name) {
    const HMODULE module = GetModuleHandleW((standin_folder() / "WebView2Loader.dll").c_str());
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace kestrune::testing
