// A message window of the system's own, for when the launcher has no window to speak in.
#pragma once

#include <string>

namespace kestrune::shell::webview2 {

struct Message {
    std::wstring title;
    std::wstring heading;
    std::wstring text;
    // With a question, the buttons are "Sí" and "No"; without one, "Cerrar".
    bool question = false;
    bool error = false;  // the error icon, else the information one
};

// Shows `message` and waits for the player. True when they answered yes.
bool show_message(const Message& message);

}  // namespace kestrune::shell::webview2
