#include "shell/webview2/message_box.hpp"

#include <windows.h>
// commctrl.h needs the types from windows.h first.
#include <commctrl.h>

#include "platform/windows/system_text.hpp"
#include "shell/startup_failure.hpp"

namespace kestrune::shell::webview2 {
namespace {

// The task dialog names its buttons itself, in Spanish, whatever the system's language; it comes
// with version 6 of the common controls, which the program's manifest asks for. Without it,
// the classic message box (its buttons in the system's language) says the same.
using TaskDialogFunction = decltype(&TaskDialogIndirect);

TaskDialogFunction task_dialog() {
    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    if (controls == nullptr) return nullptr;
    return reinterpret_cast<TaskDialogFunction>(
        reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
}

bool show_classic(const Message& message) {
    const std::wstring text = message.heading + L"\n\n" + message.text;
    UINT style = MB_SETFOREGROUND | (message.error ? MB_ICONERROR : MB_ICONINFORMATION);
    style |= message.question ? MB_YESNO : MB_OK;
    return MessageBoxW(nullptr, text.c_str(), message.title.c_str(), style) == IDYES;
}

}  // namespace

bool show_message(const Message& message) {
    const TaskDialogFunction show = task_dialog();
    if (show == nullptr) return show_classic(message);
    const TASKDIALOG_BUTTON question_buttons[] = {{IDYES, L"Sí"}, {IDNO, L"No"}};
    const std::wstring close = platform::windows::to_wide(kCloseButton);
    const TASKDIALOG_BUTTON close_button[] = {{IDCLOSE, close.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = message.title.c_str();
    config.pszMainIcon = message.error ? TD_ERROR_ICON : TD_INFORMATION_ICON;
    config.pszMainInstruction = message.heading.c_str();
    config.pszContent = message.text.c_str();
    config.pButtons = message.question ? question_buttons : close_button;
    config.cButtons = message.question ? 2 : 1;
    config.nDefaultButton = message.question ? IDYES : IDCLOSE;
    int pressed = 0;
    if (FAILED(show(&config, &pressed, nullptr, nullptr))) return show_classic(message);
    return pressed == IDYES;
}

}  // namespace kestrune::shell::webview2
