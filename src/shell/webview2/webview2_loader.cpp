/*
 * Loads WebView2Loader.dll from one folder, finds its two entry points and keeps the module loaded
 * for as long as the Loader that owns it lives. load hands back a Loader only when both were
 * found, so the pointers are used without a check afterwards.
 */
#include "shell/webview2/webview2_loader.hpp"

#include <utility>

#include "platform/path_text.hpp"
#include "shell/webview2/engine_text.hpp"
#include "shell/webview2/hresult.hpp"

namespace kestrune::shell::webview2 {
namespace {

std::filesystem::path own_folder() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // GetModuleFileNameW returns the buffer's size when it had to cut the path, so 260 from
        // the first buffer of 260 characters doubles it to 520 and asks again.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

// GetProcAddress hands back a plain FARPROC; the entry points have the header's signatures.
template <typename Function>
Function entry_point(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::expected<Loader, std::string> Loader::load(const std::filesystem::path& folder) {
    const std::filesystem::path file =
        (folder.empty() ? own_folder() : folder) / L"WebView2Loader.dll";
    // Only that file: never a WebView2Loader.dll found on the search path.
    const HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        // Read before the text is put together, since other calls may replace the thread's last
        // error.
        const DWORD error = GetLastError();
        return std::unexpected("cannot load " + platform::utf8(file) + ": " +
                               platform::windows::system_message(error) + " (os error " +
                               std::to_string(error) + ")");
    }
    const auto create =
        entry_point<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
    const auto version =
        entry_point<RuntimeVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
    if (create == nullptr || version == nullptr) {
        FreeLibrary(module);
        return std::unexpected(platform::utf8(file) + " lacks the WebView2 loader's entry points");
    }
    return Loader(module, create, version);
}

// The source is left with a null module, so only the new owner's destructor frees the DLL; freeing
// it twice would take it from under the copied pointers.
Loader::Loader(Loader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      create_environment_(other.create_environment_),
      runtime_version_(other.runtime_version_) {}

Loader::~Loader() {
    if (module_ != nullptr) FreeLibrary(module_);
}

std::expected<std::string, std::string> Loader::runtime_version() const {
    LPWSTR version = nullptr;
    // The null folder asks for the installed runtime, not for a fixed version shipped in a folder.
    const HRESULT result = runtime_version_(nullptr, &version);
    const std::string text = take_engine_text(version);
    if (FAILED(result) || text.empty()) {
        return std::unexpected("no WebView2 runtime is installed: " + hresult_reason(result));
    }
    return text;
}

}  // namespace kestrune::shell::webview2
