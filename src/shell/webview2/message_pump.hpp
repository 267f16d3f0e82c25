// Waiting on the loop's own thread for something the engine completes on that loop.
#pragma once

#include <functional>

namespace kestrune::shell::webview2 {

// Dispatches the thread's messages until `done()` holds. False when a quit request came first:
// it is posted again, for the loop it was meant for.
bool pump_messages_until(const std::function<bool()>& done);

}  // namespace kestrune::shell::webview2
