/*
 * Builds the page-side bridge script by putting a carrier's transport expression between two fixed
 * halves. The first half ends with "const transport = (" and the second begins with ")(emit);", so
 * the carrier's function is called once with the bridge's emit, and the object it returns carries
 * every call. The assembled script returns early if window.kolviaBridge already exists, so running
 * it twice keeps the first bridge and its subscriptions.
 */
#include "bridge/bridge_script.h"

namespace kolvia::bridge {
namespace {

// Answers arrive as JSON text ({"result": ...} or {"error": "..."}) rather than as script values, so that an
// error always becomes an Error with exactly the program's message, and a result is plain data.
constexpr std::string_view scriptBeforeTransport = R"js((() => {
  'use strict';
  if (window.kolviaBridge !== undefined) return;
  const listeners = new Map();
  let nextId = 1;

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

  const transport = ()js";

// Arguments that are undefined or null are sent as an empty list. A synchronous throw from post
// becomes a rejected promise instead of an exception at the caller, and a rejected post is
// rethrown as a plain Error that carries only its message.
constexpr std::string_view scriptAfterTransport = R"js()(emit);

  function call(name, args) {
    let sent;
    try {
      sent = transport.post(nextId++, String(name), args === undefined || args === null ? [] : args);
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

  // Window calls have no result; a failure is the program's to log.
  function windowCall(method, params) {
    try {
      transport.post(nextId++, method, params).catch(() => {});
    } catch (err) {
      console.error(err);
    }
  }

  function windowTheme(dark) {
    if (typeof transport.windowTheme === 'function') transport.windowTheme(dark);
    else windowCall(dark ? 'window.setDarkTheme' : 'window.setLightTheme', []);
  }

  Object.defineProperty(window, 'kolviaBridge', {
    value: Object.freeze({
      call,
      on,
      setLightTheme: () => windowTheme(false),
      setDarkTheme: () => windowTheme(true),
      openURL: (url) => windowCall('window.openURL', [url]),
      __emit: emit,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// Posts the call as one JSON text. JSON.stringify throws at once on arguments it cannot encode,
// such as cyclic objects, which meets post's rule of throwing before anything is sent. The
// handler's reply promise is returned as the answer.
constexpr std::string_view webKitTransport = R"js((emit) => {
  const handler = window.webkit.messageHandlers.kolvia;
  return {
    post: (id, method, params) => handler.postMessage(JSON.stringify({ id, method, params })),
  };
})js";

}  // namespace

// The three pieces must be joined in this order, or the transport ends up outside the parentheses
// that call it with emit.
std::string bridgeScript(std::string_view transport) {
    std::string script(scriptBeforeTransport);
    script += transport;
    script += scriptAfterTransport;
    return script;
}

std::string webKitBridgeScript() {
    return bridgeScript(webKitTransport);
}

}  // namespace kolvia::bridge
