/*
 * Builds the JavaScript that gives a page its calls, events and channels, by filling two
 * placeholders in one embedded template. A call becomes a POST to the endpoint followed by the
 * command name, and the parsed answer either resolves or rejects the page's promise. Traffic the
 * other way enters through the script's second global object, which looks up handlers and channels
 * by the numeric ids held in the script's two maps.
 */
#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::shell {
namespace {

// Stands in the template without quotes, because the text put in its place brings its own.
constexpr std::string_view kPlaceholder = "__ENDPOINT__";
constexpr std::string_view kInAddressPlaceholder = "__IN_ADDRESS__";

// Each placeholder occurs once here, which the single replacement for each relies on. The early
// return keeps the first bridge, with its listeners and channels, if the script runs twice in one
// document.
constexpr std::string_view kTemplate = R"JS((() => {
  'use strict';
  if (window.__KESTRUNE__) return;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  const fetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  // JSON text as a query: the address parser percent-encodes what a query cannot hold (quotes,
  // spaces, non-ASCII) by itself, and JSON.stringify writes no tab or line break, which the
  // parser would drop; only '%' and '#' must be escaped here. Far shorter than encoding it all,
  // and the engine's time for a call grows with the length of its address.
  const queryOf = (text) => text.replace(/[%#]/g, (c) => (c === '%' ? '%25' : '%23'));
  const inAddress = __IN_ADDRESS__;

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

  // Each byte as %XX.
  function percentBytes(value) {
    const view = ArrayBuffer.isView(value)
      ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
      : new Uint8Array(value);
    let text = '';
    for (const byte of view) text += (byte < 16 ? '%0' : '%') + byte.toString(16);
    return text;
  }

  async function invoke(command, args) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const json = bytes ? undefined : stringify(args === undefined ? {} : args);
    let address = __ENDPOINT__ + encode(command);
    // Either way a simple request (a text/plain body or none), so no CORS preflight.
    const init = { method: 'POST', cache: 'no-store' };
    if (inAddress) {
      address += bytes ? '?b=' + percentBytes(args) : '?j=' + queryOf(json);
    } else {
      init.body = bytes ? args : json;
    }
    const response = await fetch(address, init);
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
    // Each listener gets a payload of its own, and one that throws keeps none of the others
    // from theirs (its error is still reported).
    event(event, ids, payload) {
      ids.forEach((id, index) => {
        const handler = listeners.get(id);
        if (!handler) return;
        try {
          handler({ event, id, payload: index === ids.length - 1 ? payload : structuredClone(payload) });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      });
    },
    message(id, payload) {
      const channel = channels.get(id);
      if (channel) channel.onmessage(payload);
    },
  }));
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view endpoint, CallTransport transport) {
    std::string script(kTemplate);
    // Dumping the endpoint as JSON yields a quoted, escaped string literal that JavaScript can
    // read as an expression. Were the placeholder gone from the template, find would return npos
    // and replace would throw.
    script.replace(script.find(kPlaceholder), kPlaceholder.size(), nlohmann::json(endpoint).dump());
    // Becomes a bare boolean, not a string: the text "false" in quotes would count as true in the
    // script's test.
    script.replace(script.find(kInAddressPlaceholder), kInAddressPlaceholder.size(),
                   transport == CallTransport::Address ? "true" : "false");
    return script;
}

}  // namespace kestrune::shell
