/*
 * A nested message loop that tests its condition before each blocking read.
 */
#include "shell/webview2/message_pump.hpp"

#include <windows.h>

namespace kestrune::shell::webview2 {

bool pump_messages_until(const std::function<bool()>& done) {
    MSG message{};
    while (!done()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // A failed read gives -1 and also ends the wait, but only WM_QUIT (0) carries a status to
        // repost.
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

}  // namespace kestrune::shell::webview2
