// The WebView2 shell's Win32 windows, under Wine: windows by label made from their attributes,
// fullscreen and back, the loop's one way in from other threads, and the loop ending with the
// last window.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/windows/system_text.hpp"
#include "shell/webview2/native_windows.hpp"

namespace kestrune::shell::webview2 {
namespace {

// The client area's own corner is 0,0, so right and bottom can be read directly as its width and
// height.
RECT client_rect(HWND window) {
    RECT rect{};
    GetClientRect(window, &rect);
    return rect;
}

// Screen coordinates with the frame included, so the result can be compared with a monitor's
// rectangle.
RECT window_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// RECT is a plain C struct without operator==, hence the comparison by edges.
bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// GetWindowTextW returns the length without the terminator, so the view ends exactly at the title.
// The buffer cuts titles longer than 255 UTF-16 units.
std::string title_of(HWND window) {
    wchar_t text[256];
    const int length = GetWindowTextW(window, text, 256);
    return platform::windows::to_utf8(std::wstring_view(text, static_cast<std::size_t>(length)));
}

// Everything but the label keeps its default, so each test sets just what it is about.
WindowAttributes attributes(std::string label) {
    WindowAttributes made;
    made.label = std::move(label);
    return made;
}

// Each row of the table pairs attributes with the Win32 style bits and state they must produce.
// All four windows stay open to the end, because the later checks on labels, sizes and visibility
// use them again.
TEST(NativeWindows, MakesWindowsFromTheirAttributes) {
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    NativeWindows& shell = **windows;

    WindowAttributes launcher = attributes("launcher");
    launcher.title = "Kestrune";
    launcher.inner_size = {1000, 620};
    launcher.resizable = false;
    launcher.centered = true;
    WindowAttributes preload = attributes("precarga");
    preload.visible = false;
    preload.on_taskbar = false;
    WindowAttributes game = attributes("juego-1");
    game.title = "Kestrune · Midfast, 18:00";
    game.inner_size = {1280, 720};
    game.minimum_size = Size{640, 360};
    game.maximized = true;
    WindowAttributes fixed = attributes("fijo");
    fixed.maximizable = false;

    struct Case {
        WindowAttributes attributes;
        bool thick_frame, maximize_box, tool_window, visible, maximized;
    };
    // Resizing and maximising map to separate style bits: launcher loses the thick frame but keeps
    // the maximise box, and fijo the reverse. Staying off the taskbar shows as the tool window
    // style.
    const Case cases[] = {
        {launcher, false, true, false, true, false},
        {preload, true, true, true, false, false},
        {game, true, true, false, true, true},
        {fixed, true, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes.label);
        const auto made = shell.create_window(c.attributes);
        ASSERT_TRUE(made.has_value()) << made.error();
        const HWND window = *made;
        EXPECT_EQ(shell.find(c.attributes.label), window);
        const auto style = GetWindowLongPtrW(window, GWL_STYLE);
        EXPECT_EQ((style & WS_THICKFRAME) != 0, c.thick_frame);
        EXPECT_EQ((style & WS_MAXIMIZEBOX) != 0, c.maximize_box);
        EXPECT_EQ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0, c.tool_window);
        EXPECT_EQ(IsWindowVisible(window) != FALSE, c.visible);
        EXPECT_EQ(IsZoomed(window) != FALSE, c.maximized);
        EXPECT_EQ(title_of(window), c.attributes.title);
        // A maximised window takes its size from the monitor, so juego-1 can't be checked against
        // its 1280 by 720.
        if (!c.maximized) {
            // The size is the page's: the client area, at the system's scale (96 dpi here).
            const RECT client = client_rect(window);
            EXPECT_EQ(client.right, c.attributes.inner_size.width);
            EXPECT_EQ(client.bottom, c.attributes.inner_size.height);
        }
    }
    // The labels come back sorted, not in the order of creation, which was launcher, precarga,
    // juego-1, fijo.
    EXPECT_EQ(shell.labels(),
              (std::vector<std::string>{"fijo", "juego-1", "launcher", "precarga"}));
    EXPECT_EQ(shell.create_window(launcher).error(), "a window labelled launcher already exists");

    // The minimum size is the client area's too.
    MINMAXINFO limits{};
    // SendMessageW calls the window procedure directly and returns once it has answered, so the
    // limits are filled in without running the loop.
    SendMessageW(shell.find("juego-1"), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    RECT expected{0, 0, 640, 360};
    // This grows the 640 by 360 client area by the frame and title bar. Left and top become
    // negative, so the outer size is the difference between the edges.
    AdjustWindowRectExForDpi(&expected, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForSystem());
    EXPECT_EQ(limits.ptMinTrackSize.x, expected.right - expected.left);
    EXPECT_EQ(limits.ptMinTrackSize.y, expected.bottom - expected.top);

    // The hidden window shows when asked; minimise and restore.
    ASSERT_TRUE(shell.show("precarga").has_value());
    EXPECT_TRUE(IsWindowVisible(shell.find("precarga")));
    // No loop runs between each call and its check, so minimising and restoring must take effect
    // before the call returns.
    ASSERT_TRUE(shell.minimize("launcher").has_value());
    EXPECT_TRUE(IsIconic(shell.find("launcher")));
    ASSERT_TRUE(shell.unminimize("launcher").has_value());
    EXPECT_FALSE(IsIconic(shell.find("launcher")));

    // Characters inside and outside Latin-1 show that the title survives the way from UTF-8 to
    // UTF-16 and back.
    ASSERT_TRUE(shell.set_title("launcher", "Kestrune ñ 雪").has_value());
    EXPECT_EQ(title_of(shell.find("launcher")), "Kestrune ñ 雪");
}

TEST(NativeWindows, FullscreenCoversTheMonitorAndComesBack) {
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    NativeWindows& shell = **windows;
    WindowAttributes game = attributes("juego-1");
    game.inner_size = {800, 500};
    const HWND window = *shell.create_window(game);
    // Position and style are taken before fullscreen changes both; they are what leaving it must
    // restore exactly.
    const RECT before = window_rect(window);
    const auto style_before = GetWindowLongPtrW(window, GWL_STYLE);

    ASSERT_TRUE(shell.set_fullscreen("juego-1", true).has_value());
    EXPECT_TRUE(*shell.is_fullscreen("juego-1"));
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless cbSize is set beforehand.
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    EXPECT_TRUE(same(window_rect(window), monitor.rcMonitor));
    // WS_CAPTION is made of two bits, so comparing with 0 requires both to be gone.
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, 0);

    ASSERT_TRUE(shell.set_fullscreen("juego-1", false).has_value());
    EXPECT_FALSE(*shell.is_fullscreen("juego-1"));
    EXPECT_TRUE(same(window_rect(window), before));
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE), style_before);

    // Made in fullscreen from the start.
    WindowAttributes second = attributes("juego-2");
    second.fullscreen = true;
    const HWND full = *shell.create_window(second);
    EXPECT_TRUE(*shell.is_fullscreen("juego-2"));
    EXPECT_TRUE(same(window_rect(full), monitor.rcMonitor));
}

// With an unknown label, the operations that return a result all carry the same error text. The
// two plain queries have no error to give: find answers null and is_closing false.
TEST(NativeWindows, OperationsOnAMissingWindowSaySo) {
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    NativeWindows& shell = **windows;
    const std::string missing(kWindowNotFound);
    EXPECT_EQ(shell.find("nada"), nullptr);
    EXPECT_EQ(shell.minimize("nada").error(), missing);
    EXPECT_EQ(shell.unminimize("nada").error(), missing);
    EXPECT_EQ(shell.show("nada").error(), missing);
    EXPECT_EQ(shell.focus("nada").error(), missing);
    EXPECT_EQ(shell.destroy("nada").error(), missing);
    EXPECT_EQ(shell.is_fullscreen("nada").error(), missing);
    EXPECT_EQ(shell.set_fullscreen("nada", true).error(), missing);
    EXPECT_EQ(shell.set_title("nada", "x").error(), missing);
    EXPECT_EQ(shell.on_destroyed("nada", [] {}).error(), missing);
    EXPECT_FALSE(shell.is_closing("nada"));
}

// Everything up to run() only queues work or registers listeners. The loop then works through it
// in order: 600 numbered tasks, the end of juego-1, the check that it is gone, and the end of
// launcher, which lets run() return.
TEST(NativeWindows, TasksRunInOrderOnTheLoopAndTheLastWindowEndsIt) {
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    NativeWindows& shell = **windows;
    ASSERT_TRUE(shell.create_window(attributes("launcher")).has_value());
    ASSERT_TRUE(shell.create_window(attributes("juego-1")).has_value());
    EXPECT_TRUE(shell.on_main_thread());

    // Three threads post numbered tasks; each thread's tasks run in its order, on the loop.
    std::vector<std::vector<int>> ran(3);
    // The tasks write here without a lock, which holds as long as post() leaves them to the loop's
    // thread.
    bool all_on_main = true;
    std::vector<std::thread> posters;
    for (int thread = 0; thread < 3; ++thread) {
        posters.emplace_back([&, thread] {
            EXPECT_FALSE(shell.on_main_thread());
            for (int i = 0; i < 200; ++i) {
                // The thread number and i are captured by value, because both have moved on by the
                // time the task runs.
                shell.post([&, thread, i] {
                    all_on_main = all_on_main && shell.on_main_thread();
                    ran[thread].push_back(i);
                });
            }
        });
    }
    // Joining here puts all 600 tasks in the queue ahead of whatever is posted below.
    for (auto& poster : posters)
        poster.join();

    // Destroying returns at once; the window goes on the loop, listeners in order, and the
    // loop ends with status 0 when the last labelled window is gone.
    std::vector<std::string> destroyed;
    ASSERT_TRUE(shell
                    .on_destroyed("launcher",
                                  [&] {
                                      destroyed.push_back("launcher 1");
                                      EXPECT_EQ(shell.find("launcher"), nullptr)
                                          << "the label is free for the listeners";
                                  })
                    .has_value());
    ASSERT_TRUE(
        shell.on_destroyed("launcher", [&] { destroyed.push_back("launcher 2"); }).has_value());
    ASSERT_TRUE(shell.on_destroyed("juego-1", [&] { destroyed.push_back("juego-1"); }).has_value());
    EXPECT_FALSE(shell.is_closing("juego-1"));
    // The window and its label outlast this call, since the loop isn't running yet; until then
    // is_closing tells it apart from one that stays.
    ASSERT_TRUE(shell.destroy("juego-1").has_value());
    EXPECT_NE(shell.find("juego-1"), nullptr);
    EXPECT_TRUE(shell.is_closing("juego-1")) << "asked to go, not gone yet";
    EXPECT_FALSE(shell.is_closing("launcher"));
    // Posted after the destroy, so it runs once the window is gone. The label is then unknown, and
    // is_closing is false again.
    shell.post([&] { EXPECT_FALSE(shell.is_closing("juego-1")) << "gone"; });
    // This closes the last window from inside the loop. Nothing here calls quit, so it is what
    // makes run() return.
    shell.post([&] { EXPECT_TRUE(shell.destroy("launcher").has_value()); });

    EXPECT_EQ(shell.run(), 0);
    // Order is checked within each thread only; how the three threads interleave is left open. The
    // size is asserted first so that the indexing stays in range.
    for (const auto& sequence : ran) {
        ASSERT_EQ(sequence.size(), 200u);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(sequence[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(all_on_main);
    // juego-1 was asked to go first, and launcher's two listeners follow in the order they were
    // registered.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"juego-1", "launcher 1", "launcher 2"}));
    EXPECT_TRUE(shell.labels().empty());
}

// A destroy asked of a label ends the window that had it then, never a newer one with the label.
TEST(NativeWindows, DestroyEndsTheWindowThatHadTheLabelWhenAsked) {
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    NativeWindows& shell = **windows;
    // This second window keeps the loop alive after the old precarga goes; otherwise the loop
    // would end before the new one is made.
    ASSERT_TRUE(shell.create_window(attributes("launcher")).has_value());
    const auto old = shell.create_window(attributes("precarga"));
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(shell.destroy("precarga").has_value());
    HWND newer = nullptr;
    shell.post([&] {
        const auto made = shell.create_window(attributes("precarga"));
        EXPECT_TRUE(made.has_value());
        if (made) newer = *made;
    });
    // Asked again while the old window still has the label: it runs after the new one is made.
    ASSERT_TRUE(shell.destroy("precarga").has_value());
    // The queue by now holds the first destroy, the creation of the newer window and the second
    // destroy, so this check sees the result of all three.
    shell.post([&] {
        EXPECT_EQ(shell.find("precarga"), newer);
        EXPECT_NE(newer, *old);
        // Launcher and the newer window are still open, so the loop has to be told to end.
        shell.quit(0);
    });
    EXPECT_EQ(shell.run(), 0);
}

// The status 7 can't be mistaken for the 0 of a loop that ended with its last window, and launcher
// is still open when it ends.
TEST(NativeWindows, QuitEndsTheLoopWithItsStatus) {
    auto windows = NativeWindows::create();
    ASSERT_TRUE(windows.has_value()) << windows.error();
    NativeWindows& shell = **windows;
    ASSERT_TRUE(shell.create_window(attributes("launcher")).has_value());
    // The join guarantees that the task is queued before run() starts; quit itself is then called
    // on the loop's thread.
    std::thread([&] { shell.post([&] { shell.quit(7); }); }).join();
    EXPECT_EQ(shell.run(), 7);
}

}  // namespace
}  // namespace kestrune::shell::webview2
