// WebView2Loader.dll, which ships beside the program and is loaded at run time: it finds the
// installed WebView2 runtime and creates environments. Nothing links against the SDK's
// libraries.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "WebView2.h"

namespace kestrune::shell::webview2 {

class Loader {
  public:
    // Loads the DLL from `folder` (the program's own folder when empty). Error: what failed,
    // with the system's text.
    static std::expected<Loader, std::string> load(const std::filesystem::path& folder = {});

    Loader(Loader&& other) noexcept;
    Loader& operator=(Loader&&) = delete;
    ~Loader();

    // The installed runtime's version, e.g. "120.0.2210.91". Error: "no WebView2 runtime is
    // installed: " and the loader's reason, e.g. "File not found. (0x80070002)".
    std::expected<std::string, std::string> runtime_version() const;

    using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);
    CreateEnvironment create_environment() const { return create_environment_; }

  private:
    using RuntimeVersion = decltype(&GetAvailableCoreWebView2BrowserVersionString);
    Loader(HMODULE module, CreateEnvironment create, RuntimeVersion version)
        : module_(module), create_environment_(create), runtime_version_(version) {}

    HMODULE module_ = nullptr;
    CreateEnvironment create_environment_ = nullptr;
    RuntimeVersion runtime_version_ = nullptr;
};

}  // namespace kestrune::shell::webview2
