// The WebView2 backend's foundations: the COM handler template, HRESULT texts, and the real
// WebView2Loader.dll (shipped beside the program) on a machine without a WebView2 runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/webview2/com_handler.hpp"
#include "shell/webview2/environment.hpp"
#include "shell/webview2/hresult.hpp"
#include "shell/webview2/native_windows.hpp"
#include "shell/webview2/runtime_requirement.hpp"
#include "shell/webview2/web_view_host.hpp"
#include "shell/webview2/webview2_loader.hpp"
#include "support/temporary_folder.hpp"
#include "support/webview2_standin.hpp"

namespace kestrune::shell::webview2 {
namespace {

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     HRESULT, ICoreWebView2Environment*>;

// The handler is driven through its raw COM pointer and released by hand, so that every count can
// be checked. `make` hands it over with one reference. The int is shared with the handler's
// function, which shows both that the function ran and when it was destroyed.
TEST(WebView2Handler, IsOneCountedComObjectThatCallsItsFunction) {
    auto state = std::make_shared<int>(0);
    // Watches the int without keeping it alive. Once `state` is reset below, the copy captured by
    // the handler's function is the last owner, so `alive` expires exactly when that function is
    // destroyed.
    std::weak_ptr<int> alive = state;
    auto* handler = EnvironmentCompleted::make([state](HRESULT result, ICoreWebView2Environment*) {
        *state = 1;
        return result == E_ABORT ? E_FAIL : S_OK;
    });
    state.reset();

    void* object = nullptr;
    EXPECT_EQ(handler->QueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, handler);
    EXPECT_EQ(handler->QueryInterface(
                  IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, &object),
              S_OK);
    // COM wants the out pointer cleared when an interface is refused. `object` still holds the
    // handler from the query before, so finding null proves that it was written.
    EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(handler->Invoke(S_OK, nullptr), S_OK);
    EXPECT_EQ(*alive.lock(), 1);
    // The function turns E_ABORT into E_FAIL, so this result shows that the argument arrived and
    // that Invoke returns what the function returned.
    EXPECT_EQ(handler->Invoke(E_ABORT, nullptr), E_FAIL);

    // Three references: made, and two successful queries.
    EXPECT_EQ(handler->Release(), 2u);
    EXPECT_EQ(handler->Release(), 1u);
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(handler->Release(), 0u);
    EXPECT_TRUE(alive.expired()) << "the function goes with the last reference";
}

// ERROR_FILE_NOT_FOUND is Win32 error 2, which HRESULT_FROM_WIN32 turns into 0x80070002, the code
// the text must end with.
TEST(WebView2Hresult, NamesTheCallTheSystemsTextAndTheCode) {
    const std::string text =
        hresult_text("creating the environment", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(text.starts_with("creating the environment failed: ")) << text;
    EXPECT_TRUE(text.ends_with(" (0x80070002)")) << text;
    // The system's message depends on its language, so the test asks only that there is one: the
    // text must be longer than the same frame with nothing in the middle.
    EXPECT_GT(text.size(), std::string("creating the environment failed:  (0x80070002)").size());
    EXPECT_TRUE(checked("x", S_OK).has_value());
    EXPECT_EQ(checked("x", E_POINTER).error(), hresult_text("x", E_POINTER));
}

TEST(WebView2Loader, LoadsTheShippedLoaderAndFindsNoRuntimeUnderWine) {
    const auto loader = Loader::load();
    ASSERT_TRUE(loader.has_value()) << loader.error();
    EXPECT_NE(loader->create_environment(), nullptr);
    // No WebView2 runtime exists under Wine: the failure the program reports at start.
    const auto version = loader->runtime_version();
    ASSERT_FALSE(version.has_value()) << *version;
    EXPECT_TRUE(version.error().starts_with("no WebView2 runtime is installed: "))
        << version.error();

    testing::TemporaryFolder empty;
    // The shipped loader is still held by `loader` here, under the same DLL name. The load must
    // fail all the same, which shows that the folder given is the one searched and that a module
    // already in the process is not taken instead.
    const auto missing = Loader::load(empty.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("cannot load ")) << missing.error();
    EXPECT_NE(missing.error().find("WebView2Loader.dll: "), std::string::npos) << missing.error();
}

// The runtime the launcher needs: one installed, and no older than the first with request
// sources (older than the SDK's own target is fine).
TEST(WebView2Runtime, IsOneNoOlderThanTheFirstWithRequestSources) {
    const struct {
        const char* version;
        const char* minimum;
        bool older;
    } cases[] = {
        {"120.0.2210.91", "144.0.3719.77", true},
        {"144.0.3719.76", "144.0.3719.77", true},
        {"144.0.3719.77", "144.0.3719.77", false},
        {"144.0.3719.77-standin", "144.0.3719.77", false},
        {"145.0.100.2 beta", "144.0.3719.77", false},
        {"144.0.3720", "144.0.3719.77", false},  // a missing number is 0
        {"144.0.3719", "144.0.3719.77", true},
        {"", "144.0.3719.77", true},
        {"1000.0.0.0", "999.99.99999.99", false},
    };
    // Versions compare number by number, not as text: 1000 is newer than 999 though it sorts
    // before it. The first difference decides, so 144.0.3720 wins on its third number, while
    // 144.0.3719 counts as 144.0.3719.0 and loses to .77. What follows the numbers, such as
    // "-standin" or " beta", has no weight, and an empty version is older.
    for (const auto& c : cases) {
        EXPECT_EQ(version_older(c.version, c.minimum), c.older) << c.version;
    }
    EXPECT_EQ(minimum_runtime_version(), "122.0.2365.46");
    // The middle case is the minimum itself, which must still be usable. The last one is too old
    // by its first number, although its final number, 128, is greater than the minimum's 46.
    for (const auto& [reported, state] :
         {std::pair<const char*, RuntimeState>{"130.0.2849.56", RuntimeState::Usable},
          {"122.0.2365.46", RuntimeState::Usable},
          {"121.0.2277.128", RuntimeState::TooOld}}) {
        SCOPED_TRACE(reported);
        ASSERT_EQ(_putenv_s("KESTRUNE_STANDIN_VERSION", reported), 0);
        EXPECT_EQ(installed_runtime(testing::standin_folder()).state, state);
    }
    ASSERT_EQ(_putenv_s("KESTRUNE_STANDIN_VERSION", ""), 0);

    // Under Wine, only the stand-in's loader finds one.
    EXPECT_EQ(installed_runtime({}).state, RuntimeState::Missing);
    const Runtime standin = installed_runtime(testing::standin_folder());
    EXPECT_EQ(standin.state, RuntimeState::Usable);
    EXPECT_FALSE(standin.version.empty());
    // A loader that is not there is a broken install, not a runtime to get.
    testing::TemporaryFolder empty;
    EXPECT_EQ(installed_runtime(empty.path()).state, RuntimeState::Usable);
}

using testing::standin;

TEST(WebView2Environment, StartsWithTheBrowserArgumentsAndNoFolderOfItsOwn) {
    const auto loader = Loader::load(KESTRUNE_WEBVIEW2_STANDIN_DIR);
    ASSERT_TRUE(loader.has_value()) << loader.error();
    EXPECT_EQ(loader->runtime_version(), "144.0.3719.77-standin");
    const auto arguments = standin<const wchar_t* (*)()>("StandinBrowserArguments");
    const auto target = standin<const wchar_t* (*)()>("StandinTargetVersion");
    const auto folders = standin<BOOL (*)()>("StandinFoldersGiven");
    const auto fail_next = standin<void (*)(HRESULT)>("StandinFailNextEnvironment");
    // The exports are looked up by name, so a missing one has to stop the test here, before
    // anything is called through it.
    ASSERT_TRUE(arguments && target && folders && fail_next);

    const std::wstring browser_arguments =
        L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
        L"--autoplay-policy=no-user-gesture-required";
    const auto environment = create_environment(*loader, browser_arguments);
    ASSERT_TRUE(environment.has_value()) << environment.error();
    EXPECT_TRUE(*environment);
    EXPECT_EQ(std::wstring(arguments()), browser_arguments);
    EXPECT_EQ(std::wstring(target()), L"122.0.2365.46") << "the oldest runtime it runs on";
    EXPECT_FALSE(folders()) << "the installed runtime and the engine's own data folder";

    fail_next(E_ACCESSDENIED);
    const auto refused = create_environment(*loader, browser_arguments);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), hresult_text("creating the WebView2 environment", E_ACCESSDENIED));
}

TEST(WebView2WebViewHost, FillsItsWindowAndRunsWhatWaitedOnceReady) {
    const auto loader = Loader::load(KESTRUNE_WEBVIEW2_STANDIN_DIR);
    ASSERT_TRUE(loader.has_value()) << loader.error();
    const auto environment = create_environment(*loader, L"");
    ASSERT_TRUE(environment.has_value()) << environment.error();
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    WindowAttributes attributes;
    attributes.label = "juego-1";
    attributes.inner_size = {800, 500};
    const auto window = (*windows)->create_window(attributes);
    ASSERT_TRUE(window.has_value()) << window.error();

    // The outer optional is empty until the callback has run, the inner one when it ran without an
    // error. A plain optional string could not tell "not called" from "ready".
    std::optional<std::optional<std::string>> readiness;
    std::vector<std::string> ran;
    auto host = std::make_unique<WebViewHost>(environment->Get(), *window,
                                              [&](const std::optional<std::string>& error) {
                                                  readiness = error;
                                                  (*windows)->quit(0);
                                              });
    NativeWindows::Events events;
    // `host` is captured by reference, so a resize may come only while it is set. The one this
    // test makes comes before `host.reset()`.
    events.resized = [&](const RECT& client) { host->fit(client); };
    ASSERT_TRUE((*windows)->on_events("juego-1", std::move(events)));
    host->when_ready([&](ICoreWebView2&) { ran.push_back("first"); });
    host->when_ready([&](ICoreWebView2&) { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty()) << "the engine makes the web view on the loop, not in the call";

    EXPECT_EQ((*windows)->run(), 0);
    ASSERT_TRUE(readiness.has_value());
    EXPECT_EQ(*readiness, std::nullopt);
    // The host is ready by now, so this action runs within the call: no loop runs again before the
    // check that expects "third" after the two that waited.
    host->when_ready([&](ICoreWebView2&) { ran.push_back("third"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));

    const auto parent = standin<HWND (*)()>("StandinControllerParent");
    const auto bounds = standin<RECT (*)()>("StandinControllerBounds");
    const auto closed = standin<BOOL (*)()>("StandinControllerClosed");
    EXPECT_EQ(parent(), *window);
    const auto is_client = [&](int width, int height) {
        const RECT now = bounds();
        return now.left == 0 && now.top == 0 && now.right == width && now.bottom == height;
    };
    EXPECT_TRUE(is_client(800, 500));
    // The web view follows the window's client area.
    RECT outer{0, 0, 1000, 700};
    // SetWindowPos takes the outer size, so the wanted client area of 1000 by 700 is first grown
    // by the frame this window's style has. The frame moves left and top below zero, hence the
    // width is right minus left. The resize reaches the window before SetWindowPos returns, so the
    // bounds can be checked without running the loop.
    AdjustWindowRectExForDpi(&outer, static_cast<DWORD>(GetWindowLongPtrW(*window, GWL_STYLE)),
                             FALSE, 0, GetDpiForSystem());
    SetWindowPos(*window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_TRUE(is_client(1000, 700));

    host.reset();
    EXPECT_TRUE(closed()) << "the web view is closed with its host";
}

}  // namespace
}  // namespace kestrune::shell::webview2
