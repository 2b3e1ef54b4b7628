/*
 * Supplies the JavaScript that builds window.kolviaBridge. In it, call posts {id, method, params}
 * as JSON through the message handler and turns the JSON answer into a value or an Error. on
 * keeps, per event name, a set of subscription entries, which __emit calls over a copy so that
 * callbacks may unsubscribe during delivery. Window calls post and drop any failure.
 */
#include "shell/bridge_script.h"

namespace kolvia::shell {

// The guard at the top leaves an existing kolviaBridge in place, and the property is frozen,
// non-writable and non-configurable, so page scripts cannot replace it. Null or undefined
// arguments are sent as [], and an undefined result comes back as null.
std::string_view bridgeScript() {
    // Answers arrive as JSON text ({"result": ...} or {"error": "..."}) rather than as script values, so that
    // an error always becomes an Error with exactly the program's message, and a result is plain data.
    static constexpr std::string_view script = R"js((() => {
  'use strict';
  if (window.kolviaBridge !== undefined) return;
  const handler = window.webkit.messageHandlers.kolvia;
  const listeners = new Map();
  let nextId = 1;

  function post(method, params) {
    return handler.postMessage(JSON.stringify({ id: nextId++, method, params }));
  }

  function call(name, args) {
    let sent;
    try {
      sent = post(String(name), args === undefined || args === null ? [] : args);
    } catch (err) {
      return Promise.reject(new Error(`${name}: the arguments cannot be sent: ${err && err.message}`));
    }
    return sent.then(
      (text) => {
        const answer = JSON.parse(text);
        if (typeof answer.error === 'string') throw new Error(answer.error);
        return answer.result === undefined ? null : answer.result;
      },
      (err) => {
        throw new Error(err instanceof Error ? err.message : String(err));
      },
    );
  }

  function on(event, callback) {
    if (typeof callback !== 'function') throw new TypeError('kolviaBridge.on needs a callback function');
    const name = String(event);
    let subscribers = listeners.get(name);
    if (subscribers === undefined) {
      subscribers = new Set();
      listeners.set(name, subscribers);
    }
    // An entry of its own per subscription, so that subscribing the same function twice needs two unsubscribes.
    const entry = { callback };
    subscribers.add(entry);
    return () => {
      subscribers.delete(entry);
    };
  }

  function emit(name, payload) {
    const subscribers = listeners.get(name);
    if (subscribers === undefined) return;
    for (const entry of [...subscribers]) {
      if (!subscribers.has(entry)) continue;
      try {
        entry.callback(payload);
      } catch (err) {
        console.error(err);
      }
    }
  }

  // Window calls have no result; a failure is the program's to log.
  function windowCall(method, params) {
    post(method, params).catch(() => {});
  }

  Object.defineProperty(window, 'kolviaBridge', {
    value: Object.freeze({
      call,
      on,
      setLightTheme: () => windowCall('window.setLightTheme', []),
      setDarkTheme: () => windowCall('window.setDarkTheme', []),
      openURL: (url) => windowCall('window.openURL', [url]),
      __emit: emit,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";
    // The view points into a string literal, so it stays valid for the whole program.
    return script;
}

}  // namespace kolvia::shell
