/*
 * Produces the HTTP transport for the shared bridge script and puts that script's tag into
 * index.html. The transport opens one event stream, sending a random session id as a header on it
 * and on every call; the server uses that id to route each answer back. Each call's resolver waits
 * in a map keyed by id until a reply frame with that id arrives. Calls are not posted before the
 * ready frame, so no answer can go out before the stream is registered. The stream reconnects with
 * a growing delay: 200 ms after the first failure, then 400 ms, up to 2000 ms.
 */
#include "browser/loopback_script.h"

#include "bridge/bridge_script.h"

namespace kolvia::browser {
namespace {

// Messages on the stream are server-sent events whose data is one JSON object: {"ready":true} once the stream
// is registered, {"reply":id,"answer":{...}} for a call's answer, {"event":name,"payload":value} for an event.
constexpr std::string_view loopbackTransport = R"js((emit) => {
  const session = crypto.randomUUID();
  const headers = { 'X-Kolvia-Session': session };
  const pending = new Map();
  let markReady;
  const ready = new Promise((resolve) => {
    markReady = resolve;
  });

  function deliver(message) {
    if (message.ready === true) {
      markReady();
    } else if (message.reply !== undefined) {
      const resolve = pending.get(message.reply);
      pending.delete(message.reply);
      if (resolve !== undefined) resolve(JSON.stringify(message.answer));
    } else if (typeof message.event === 'string') {
      emit(message.event, message.payload);
    }
  }

  async function readStream(response) {
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block
          .split('\n')
          .filter((line) => line.startsWith('data: '))
          .map((line) => line.slice(6))
          .join('\n');
        if (data !== '') deliver(JSON.parse(data));
      }
    }
  }

  // The stream reconnects after it drops (a restarted network, a program that was busy), a little later each
  // time, up to every two seconds.
  async function listen() {
    for (let failures = 0; ; ) {
      try {
        const response = await fetch('/bridge/events', { method: 'POST', headers, cache: 'no-store' });
        if (response.ok) {
          failures = 0;
          await readStream(response);
        }
      } catch (err) {
        // reconnect below
      }
      failures += 1;
      await new Promise((resolve) => setTimeout(resolve, Math.min(2000, 100 * 2 ** failures)));
    }
  }
  listen();

  async function errorText(response) {
    const text = await response.text();
    try {
      const answer = JSON.parse(text);
      if (typeof answer.error === 'string') return answer.error;
    } catch (err) {
      // not JSON: the status says it
    }
    return `the program refused the call (${response.status})`;
  }

  function post(id, method, params) {
    const body = JSON.stringify({ id, method, params });
    return new Promise((resolve, reject) => {
      pending.set(id, resolve);
      ready
        .then(() =>
          fetch('/bridge/call', {
            method: 'POST',
            headers: { ...headers, 'Content-Type': 'application/json' },
            body,
            cache: 'no-store',
          }),
        )
        .then(async (response) => {
          if (response.status === 202) return;
          pending.delete(id);
          reject(new Error(await errorText(response)));
        })
        .catch((err) => {
          pending.delete(id);
          reject(err);
        });
    });
  }

  function meta(name) {
    let element = document.head.querySelector(`meta[name="${name}"]`);
    if (element === null) {
      element = document.createElement('meta');
      element.name = name;
      document.head.appendChild(element);
    }
    return element;
  }

  // The frame takes the colour of the page's background in its theme.
  function windowTheme(dark) {
    meta('color-scheme').content = dark ? 'dark' : 'light';
    const background = getComputedStyle(document.documentElement).getPropertyValue('--color-base-300').trim();
    meta('theme-color').content = background !== '' ? background : dark ? '#15191e' : '#e8e8e8';
  }

  return { post, windowTheme };
})js";

}  // namespace

// The transport is a JavaScript function taking emit; bridge::bridgeScript wraps it in the shared
// bridge object, and the function's post and windowTheme serve that object.
std::string loopbackBridgeScript() {
    return bridge::bridgeScript(loopbackTransport);
}

// The tag goes in front of the first "<script" text found, matched case-sensitively.
std::string withBridgeScriptTag(std::string_view indexHtml) {
    const std::string tag = "<script src=\"" + std::string(bridgeScriptPath) + "\"></script>";
    // Before the page's first script, after its character set and viewport.
    std::string html(indexHtml);
    // For "<meta charset=utf-8><script type=module src=/a.js>" the result is the meta tag, the
    // bridge tag, a newline with four spaces, then the page's script.
    const auto script = html.find("<script");
    // With no script at all, the tag goes in front of the whole document.
    if (script == std::string::npos) return tag + html;
    html.insert(script, tag + "\n    ");
    return html;
}

}  // namespace kolvia::browser
