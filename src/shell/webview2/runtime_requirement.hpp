// Which WebView2 runtime the launcher can run on: one installed, and no older than the oldest
// that has what the launcher cannot do without (the environment refuses older ones).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::shell::webview2 {

// Microsoft's page for the runtime (its Evergreen bootstrapper), as the installer names it.
inline constexpr std::string_view kRuntimeDownloadPage =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The first runtime that tells where a request comes from, and takes request filters by
// source (ICoreWebView2_22, ICoreWebView2WebResourceRequestedEventArgs2): without them a
// worker's request would be answered as a page's. Everything newer the launcher uses is
// asked for, and done without on a runtime that lacks it. Release SDKs are forward-compatible,
// so the SDK's own (newer) target is not asked for: managed machines lag behind it.
inline constexpr std::string_view kMinimumRuntimeVersion = "122.0.2365.46";

// The oldest runtime version the launcher runs on, kMinimumRuntimeVersion.
std::string minimum_runtime_version();

// Whether `version` is older than `minimum`, comparing their dotted numbers; text after the
// numbers (" beta", "-canary") is ignored, and a missing number counts as 0.
bool version_older(std::string_view version, std::string_view minimum);

enum class RuntimeState { Usable, Missing, TooOld };

struct Runtime {
    RuntimeState state = RuntimeState::Missing;
    std::string version;  // the installed one; empty when missing
    std::string problem;  // why it is not usable: the loader's text, or the versions
};

class Loader;

// The installed runtime as `loader` sees it.
Runtime runtime_of(const Loader& loader);

// The same from the loader in `loader_folder`. A loader that does not load counts as Usable:
// that is a broken install, not a runtime to get.
Runtime installed_runtime(const std::filesystem::path& loader_folder);

}  // namespace kestrune::shell::webview2
