// The program's one WebView2 environment: one browser process and one profile (the engine's
// default user data folder: the program sets none of its own) for every window.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <expected>
#include <string>

#include "WebView2.h"
#include "shell/webview2/webview2_loader.hpp"

namespace kestrune::shell::webview2 {

// Creates the environment with `browser_arguments` and waits for it, dispatching the thread's
// messages meanwhile (the loader completes on this thread's message loop). Error: "creating the
// WebView2 environment failed: ..." with the engine's HRESULT.
std::expected<Microsoft::WRL::ComPtr<ICoreWebView2Environment>, std::string> create_environment(
    const Loader& loader, const std::wstring& browser_arguments);

}  // namespace kestrune::shell::webview2
