#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::shell {
namespace {

constexpr std::string_view kPlaceholder = "__ENDPOINT__";

constexpr std::string_view kTemplate = R"JS((() => {
  'use strict';
  if (window.__KESTRUNE__) return;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  const fetch = window.fetch.bind(window);
  const stringify = JSON.stringify;

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel__: this.id };
    }
  }

  async function invoke(command, args) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    // A string body is sent as text/plain: a simple request, so no CORS preflight.
    const body = bytes ? args : stringify(args === undefined ? {} : args);
    const response = await fetch(__ENDPOINT__ + encodeURIComponent(command), {
      method: 'POST',
      body,
      cache: 'no-store',
    });
    const answer = await response.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  async function listen(event, handler) {
    const id = await invoke('listen', { event });
    listeners.set(id, handler);
    return () => listeners.delete(id);
  }

  const hidden = (value) => ({ value: Object.freeze(value), enumerable: false });
  Object.defineProperty(window, '__KESTRUNE__', hidden({ invoke, listen, Channel }));
  Object.defineProperty(window, '__KESTRUNE_IPC__', hidden({
    event(event, id, payload) {
      const handler = listeners.get(id);
      if (handler) handler({ event, id, payload });
    },
    message(id, payload) {
      const channel = channels.get(id);
      if (channel) channel.onmessage(payload);
    },
  }));
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view endpoint) {
    std::string script(kTemplate);
    script.replace(script.find(kPlaceholder), kPlaceholder.size(), nlohmann::json(endpoint).dump());
    return script;
}

}  // namespace kestrune::shell
