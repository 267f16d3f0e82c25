/*
 * Keeps top-level windows in a map by label and runs the message loop of the thread they were made
 * on. create() registers the classes and makes a message-only window, create_window() adds
 * entries, and run() dispatches messages until quit(). The window procedures find their C++
 * objects through GWLP_USERDATA. post() brings work from another thread through a mutex-guarded
 * queue; windows_ has no lock, so code that touches it belongs on the loop's thread. A destroyed
 * window leaves the map in forget(), which ends the loop once the map is empty.
 */
#include "shell/webview2/native_windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/windows/system_text.hpp"

namespace kestrune::shell::webview2 {
namespace {

constexpr const wchar_t* kWindowClass = L"KestruneWindow";
constexpr const wchar_t* kTaskClass = L"KestruneTasks";
constexpr UINT kRunTasks = WM_APP + 1;
// The program icon's group resource (the number of IDI_APPLICATION).
constexpr WORD kIconResource = 32512;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "kestrune: %s\n", what);
    std::abort();
}

std::unexpected<std::string> system_failure(const std::string& what) {
    // Read before anything else here, since later calls can overwrite the thread's last error.
    const DWORD error = GetLastError();
    return std::unexpected(what + ": " + platform::windows::system_message(error) + " (os error " +
                           std::to_string(error) + ")");
}

std::unexpected<std::string> not_found() {
    return std::unexpected(std::string(kWindowNotFound));
}

// The program's icon at the system's standard icon size (a metric below 1 counts as 32).
HICON program_icon() {
    int width = GetSystemMetrics(SM_CXICON);
    int height = GetSystemMetrics(SM_CYICON);
    if (width < 1) width = 32;
    if (height < 1) height = 32;
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                         IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
}

bool register_class(const wchar_t* name, WNDPROC procedure, HICON icon) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = icon;
    window_class.hIconSm = icon;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // Win32 takes a system colour number plus one here, so that colour 0 differs from a null
    // brush.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = name;
    // A second shell in the same process (tests) finds its classes registered already.
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Turns a length at 96 DPI into pixels at `dpi`, rounded to the nearest: 800 at 144 DPI gives 800
// * 144 / 96 = 1200.
int scaled(int value, UINT dpi) {
    return MulDiv(value, static_cast<int>(dpi), 96);
}

// The outer size of a window whose client area is `client` at `dpi`.
SIZE outer_size(Size client, DWORD style, DWORD extended_style, UINT dpi) {
    // The client area is scaled first and the frame for the same DPI added around it. Left and top
    // can turn negative, so the size is taken as differences.
    RECT rect{0, 0, scaled(client.width, dpi), scaled(client.height, dpi)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, extended_style, dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// The user's text size (Accessibility > Text size) as a factor, 1 to 2.25; 1 when unset.
double text_scale() {
    DWORD percent = 100;
    DWORD bytes = sizeof percent;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Accessibility", L"TextScaleFactor",
                     RRF_RT_REG_DWORD, nullptr, &percent, &bytes) != ERROR_SUCCESS) {
        return 1.0;
    }
    // Clamped as a whole number before dividing: 150 gives 1.5, 90 gives 1.0 and 300 gives 2.25.
    return std::clamp<DWORD>(percent, 100, 225) / 100.0;
}

bool fits(SIZE size, const RECT& area) {
    return size.cx <= area.right - area.left && size.cy <= area.bottom - area.top;
}

}  // namespace

// What is kept for one labelled window. windows_ owns it on the heap, so its address stays the
// same while GWLP_USERDATA holds it as a raw pointer.
struct NativeWindows::Window {
    NativeWindows* owner = nullptr;
    std::string label;
    HWND handle = nullptr;
    std::optional<Size> minimum_size;
    // Shown maximised when it is first shown.
    bool maximize_when_shown = false;
    bool fullscreen = false;
    bool minimized = false;
    // A window that cannot grow, too small for its page at the user's text size: the page is
    // drawn at the window's DPI scale alone, so that all of it shows.
    bool page_at_dpi_scale = false;
    // Set by destroy() and not taken back; is_closing() reports it.
    bool destroy_requested = false;
    // This and the placement mean something only while `fullscreen` is true.
    LONG_PTR style_before_fullscreen = 0;
    WINDOWPLACEMENT placement_before_fullscreen{};
    std::vector<std::move_only_function<void()>> destroyed_listeners;
    Events events;
};

std::expected<std::unique_ptr<NativeWindows>, std::string> NativeWindows::create() {
    if (!register_class(kWindowClass, &window_procedure, program_icon()) ||
        !register_class(kTaskClass, &task_procedure, nullptr)) {
        return system_failure("cannot register the window classes");
    }
    std::unique_ptr<NativeWindows> windows(new NativeWindows());
    // A message-only window: never shown, never counted among the labelled windows.
    windows->task_window_ = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, GetModuleHandleW(nullptr), nullptr);
    if (windows->task_window_ == nullptr) return system_failure("cannot create the task window");
    SetWindowLongPtrW(windows->task_window_, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(windows.get()));
    return windows;
}

// A thread can destroy only its own windows, so this must run on the creating thread. Clearing the
// user data first keeps WM_DESTROY from reaching forget(): the map does not change under the loop,
// and no destroyed listener is called. Tasks still queued are dropped unrun.
NativeWindows::~NativeWindows() {
    for (auto& [label, window] : windows_) {
        SetWindowLongPtrW(window->handle, GWLP_USERDATA, 0);
        DestroyWindow(window->handle);
    }
    if (task_window_ != nullptr) DestroyWindow(task_window_);
}

void NativeWindows::post(std::move_only_function<void()> task) {
    bool first = false;
    {
        const std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
        // Only the push that finds the queue empty posts a message; a second and third waiting
        // task rely on the first one's.
        first = tasks_.size() == 1;
    }
    // One message drains the whole queue; later tasks ride on it until it is empty again.
    if (first && !PostMessageW(task_window_, kRunTasks, 0, 0)) {
        die("cannot post a task to the main thread");
    }
}

bool NativeWindows::on_main_thread() const {
    return GetCurrentThreadId() == thread_;
}

// Takes one task at a time in posting order and holds the lock only for the queue, not for the
// call, so a task may itself post() without deadlock. Its new task usually joins this same drain;
// the extra message then finds the queue empty and returns.
void NativeWindows::run_posted_tasks() {
    while (true) {
        std::move_only_function<void()> task;
        {
            const std::lock_guard lock(tasks_mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

int NativeWindows::run() {
    MSG message{};
    while (true) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // WM_QUIT. The stored status wins; wParam serves when something else on this thread called
        // PostQuitMessage.
        if (got == 0) return quit_status_.value_or(static_cast<int>(message.wParam));
        // GetMessageW returns -1 on an error, so a plain truth test would take it for a message.
        if (got < 0) die("the message loop failed");
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// PostQuitMessage reaches the calling thread's queue, so a call from another thread would not end
// run().
void NativeWindows::quit(int status) {
    // The first request decides: a failed start's status is not undone by its window going.
    if (quit_status_) return;
    quit_status_ = status;
    PostQuitMessage(status);
}

// Picks the style, size and place, creates the window hidden and enters it in the map. Fullscreen,
// visibility and focus come after that, because their methods look the window up by label.
std::expected<HWND, std::string> NativeWindows::create_window(const WindowAttributes& attributes) {
    if (windows_.contains(attributes.label)) {
        return std::unexpected("a window labelled " + attributes.label + " already exists");
    }
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!attributes.resizable) style &= ~WS_THICKFRAME;
    if (!attributes.maximizable) style &= ~WS_MAXIMIZEBOX;
    // A tool window has no taskbar button.
    const DWORD extended_style = attributes.on_taskbar ? 0 : WS_EX_TOOLWINDOW;
    const UINT dpi = GetDpiForSystem();
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    SIZE size = outer_size(attributes.inner_size, style, extended_style, dpi);
    // The engine draws a page at the DPI's scale times the user's text size. A window that
    // cannot grow is made that much larger where the screen holds it; where it does not, its
    // page is drawn at the DPI's scale alone, never cut.
    bool page_at_dpi_scale = false;
    // At a text size of 1.5 a fixed client area of 400 by 300 becomes 600 by 450, before the DPI
    // is applied. The outer size, frame included, is what must fit the work area.
    if (const double text = text_scale(); !attributes.resizable && text > 1.0) {
        const Size grown{static_cast<int>(std::lround(attributes.inner_size.width * text)),
                         static_cast<int>(std::lround(attributes.inner_size.height * text))};
        const SIZE larger = outer_size(grown, style, extended_style, dpi);
        page_at_dpi_scale = !fits(larger, work);
        if (!page_at_dpi_scale) size = larger;
    }
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    if (attributes.centered) {
        // The area's own origin counts, as a taskbar at the left or top shifts it. From 0 to 1920
        // with a width of 800, x is 1120 / 2 = 560.
        x = work.left + (work.right - work.left - size.cx) / 2;
        y = work.top + (work.bottom - work.top - size.cy) / 2;
    }

    auto window = std::make_unique<Window>();
    window->owner = this;
    window->label = attributes.label;
    window->minimum_size = attributes.minimum_size;
    window->maximize_when_shown = attributes.maximized;
    window->page_at_dpi_scale = page_at_dpi_scale;
    // The Window goes in as the creation parameter, so messages sent before this call returns can
    // already find it. On failure `window` still owns the object and frees it.
    const HWND handle = CreateWindowExW(
        extended_style, kWindowClass, platform::windows::to_wide(attributes.title).c_str(), style,
        x, y, size.cx, size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), window.get());
    if (handle == nullptr) return system_failure("cannot create the window " + attributes.label);
    windows_.emplace(attributes.label, std::move(window));

    if (attributes.fullscreen) (void)set_fullscreen(attributes.label, true);
    if (attributes.visible) {
        (void)show(attributes.label);
        if (attributes.focused) (void)focus(attributes.label);
    }
    return handle;
}

NativeWindows::Window* NativeWindows::window(std::string_view label) const {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
}

HWND NativeWindows::find(std::string_view label) const {
    const Window* found = window(label);
    return found == nullptr ? nullptr : found->handle;
}

std::vector<std::string> NativeWindows::labels() const {
    std::vector<std::string> result;
    for (const auto& [label, window] : windows_)
        result.push_back(label);
    return result;
}

// Worked out from the window's current DPI at each call: 144 gives 1.5.
std::optional<double> NativeWindows::fixed_page_scale(std::string_view label) const {
    const Window* found = window(label);
    if (found == nullptr || !found->page_at_dpi_scale) return std::nullopt;
    return GetDpiForWindow(found->handle) / 96.0;
}

std::expected<void, std::string> NativeWindows::minimize(std::string_view label) {
    const Window* found = window(label);
    if (found == nullptr) return not_found();
    ShowWindow(found->handle, SW_MINIMIZE);
    return {};
}

std::expected<void, std::string> NativeWindows::unminimize(std::string_view label) {
    const Window* found = window(label);
    if (found == nullptr) return not_found();
    // SW_RESTORE would also shrink a maximised window, so it is used only on a minimised one.
    if (IsIconic(found->handle)) ShowWindow(found->handle, SW_RESTORE);
    return {};
}

std::expected<void, std::string> NativeWindows::show(std::string_view label) {
    Window* found = window(label);
    if (found == nullptr) return not_found();
    // exchange() uses the wish up at the first show; later calls do not maximise the window again.
    ShowWindow(found->handle,
               std::exchange(found->maximize_when_shown, false) ? SW_SHOWMAXIMIZED : SW_SHOW);
    return {};
}

std::expected<void, std::string> NativeWindows::focus(std::string_view label) {
    const Window* found = window(label);
    if (found == nullptr) return not_found();
    // The system may refuse the foreground to a program the user is not using; it then
    // flashes the taskbar button instead, which is the right outcome.
    SetForegroundWindow(found->handle);
    SetFocus(found->handle);
    return {};
}

// Only marks the window and queues the work, so a caller inside one of the window's own events
// does not have it freed under it. The label is copied, as the view's text may be gone when the
// task runs. If the window was closed meanwhile, the second lookup finds nothing.
std::expected<void, std::string> NativeWindows::destroy(std::string_view label) {
    Window* asked = window(label);
    if (asked == nullptr) return not_found();
    asked->destroy_requested = true;
    // Only the window that had the label when asked: a newer one may take it meanwhile.
    post([this, label = std::string(label), handle = asked->handle] {
        const Window* found = window(label);
        if (found != nullptr && found->handle == handle) DestroyWindow(handle);
    });
    return {};
}

bool NativeWindows::is_closing(std::string_view label) const {
    const Window* found = window(label);
    return found != nullptr && found->destroy_requested;
}

std::expected<bool, std::string> NativeWindows::is_fullscreen(std::string_view label) const {
    const Window* found = window(label);
    if (found == nullptr) return not_found();
    return found->fullscreen;
}

std::expected<void, std::string> NativeWindows::set_fullscreen(std::string_view label, bool on) {
    Window* found = window(label);
    if (found == nullptr) return not_found();
    // Entering twice would save the borderless style over the real one, and leaving could not
    // bring the frame back.
    if (found->fullscreen == on) return {};
    const HWND handle = found->handle;
    if (on) {
        found->style_before_fullscreen = GetWindowLongPtrW(handle, GWL_STYLE);
        found->placement_before_fullscreen.length = sizeof(WINDOWPLACEMENT);
        GetWindowPlacement(handle, &found->placement_before_fullscreen);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        GetMonitorInfoW(MonitorFromWindow(handle, MONITOR_DEFAULTTONEAREST), &monitor);
        SetWindowLongPtrW(handle, GWL_STYLE,
                          (found->style_before_fullscreen & ~WS_OVERLAPPEDWINDOW) | WS_POPUP);
        const RECT& area = monitor.rcMonitor;
        SetWindowPos(handle, HWND_TOP, area.left, area.top, area.right - area.left,
                     area.bottom - area.top, SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    } else {
        // The style goes back before the placement, so the old rectangle is applied to a framed
        // window. The last call moves nothing: SWP_FRAMECHANGED makes Windows compute the frame
        // anew.
        SetWindowLongPtrW(handle, GWL_STYLE, found->style_before_fullscreen);
        SetWindowPlacement(handle, &found->placement_before_fullscreen);
        SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    }
    found->fullscreen = on;
    return {};
}

std::expected<void, std::string> NativeWindows::set_title(std::string_view label,
                                                          std::string_view title) {
    const Window* found = window(label);
    if (found == nullptr) return not_found();
    SetWindowTextW(found->handle, platform::windows::to_wide(title).c_str());
    return {};
}

std::expected<void, std::string> NativeWindows::on_destroyed(
    std::string_view label, std::move_only_function<void()> listener) {
    Window* found = window(label);
    if (found == nullptr) return not_found();
    found->destroyed_listeners.push_back(std::move(listener));
    return {};
}

std::expected<void, std::string> NativeWindows::on_events(std::string_view label, Events events) {
    Window* found = window(label);
    if (found == nullptr) return not_found();
    // Replaces the whole set. What happened while create_window() ran, such as the first WM_SIZE,
    // is not told afterwards.
    found->events = std::move(events);
    return {};
}

// The erase frees `window`, so the listeners are moved out first and nothing reads it later. With
// the user data cleared, messages that still follow, such as WM_NCDESTROY, go to the default
// procedure. The map is checked after the listeners: one that opens a new window keeps the loop
// running.
void NativeWindows::forget(Window& window) {
    // The label is free before the listeners run, as on the other backend.
    auto listeners = std::move(window.destroyed_listeners);
    SetWindowLongPtrW(window.handle, GWLP_USERDATA, 0);
    windows_.erase(window.label);
    for (auto& listener : listeners)
        listener();
    if (windows_.empty()) quit(0);
}

LRESULT CALLBACK NativeWindows::window_procedure(HWND handle, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* window = static_cast<Window*>(created->lpCreateParams);
        window->handle = handle;
        SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
        return DefWindowProcW(handle, message, wparam, lparam);
    }
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
    // Some messages, WM_GETMINMAXINFO among them, arrive before WM_NCCREATE, and others after
    // forget().
    if (window == nullptr) return DefWindowProcW(handle, message, wparam, lparam);
    switch (message) {
        case WM_GETMINMAXINFO:
            if (window->minimum_size) {
                // The system's limit is an outer size, so the client minimum is converted with the
                // window's present style and DPI.
                const SIZE minimum = outer_size(
                    *window->minimum_size, static_cast<DWORD>(GetWindowLongPtrW(handle, GWL_STYLE)),
                    static_cast<DWORD>(GetWindowLongPtrW(handle, GWL_EXSTYLE)),
                    GetDpiForWindow(handle));
                auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                limits->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
                return 0;
            }
            break;
        case WM_SIZE: {
            const bool minimized = wparam == SIZE_MINIMIZED;
            // Resizing sends many WM_SIZE messages, and only a change of state is told. Coming
            // back from minimised, minimized(false) goes first and resized follows with the client
            // area.
            if (minimized != window->minimized) {
                window->minimized = minimized;
                if (window->events.minimized) window->events.minimized(minimized);
            }
            if (!minimized && window->events.resized) {
                RECT client{};
                GetClientRect(handle, &client);
                window->events.resized(client);
            }
            return 0;
        }
        case WM_MOVE:
            if (window->events.moved) window->events.moved();
            return 0;
        case WM_SETFOCUS:
            if (window->events.focused) window->events.focused();
            return 0;
        case WM_DPICHANGED: {
            // The system's suggestion keeps the window where it was at the new scale.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // Where the size or place changes, WM_SIZE and WM_MOVE arrive during this call, ahead
            // of page_scale.
            SetWindowPos(handle, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            if (window->page_at_dpi_scale && window->events.page_scale) {
                // The high word is the new DPI: 120 gives 1.25.
                window->events.page_scale(HIWORD(wparam) / 96.0);
            }
            return 0;
        }
        case WM_DESTROY:
            // `window` is gone after this call.
            window->owner->forget(*window);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(handle, message, wparam, lparam);
}

LRESULT CALLBACK NativeWindows::task_procedure(HWND handle, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
    if (message == kRunTasks) {
        auto* windows = reinterpret_cast<NativeWindows*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
        if (windows != nullptr) windows->run_posted_tasks();
        return 0;
    }
    return DefWindowProcW(handle, message, wparam, lparam);
}

}  // namespace kestrune::shell::webview2
