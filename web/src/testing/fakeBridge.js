// A stand-in for the bridge the shell injects, for page tests. Handlers answer
// calls by bridge name; a missing handler answers null, as an operation
// without a result does.

export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function installFakeBridge(handlers = {}) {
  const listeners = new Map()
  const bridge = {
    handlers,
    calls: [],
    windowThemes: [],
    openedURLs: [],
    async call(name, args) {
      bridge.calls.push({ name, args })
      const handler = bridge.handlers[name]
      return handler ? handler(...args) : null
    },
    on(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(callback)
      return () => listeners.get(event).delete(callback)
    },
    emit(event, payload) {
      for (const callback of listeners.get(event) ?? []) callback(payload)
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0
    },
    callsOf(name) {
      return bridge.calls.filter((c) => c.name === name).map((c) => c.args)
    },
    setLightTheme() {
      bridge.windowThemes.push('light')
    },
    setDarkTheme() {
      bridge.windowThemes.push('dark')
    },
    openURL(url) {
      bridge.openedURLs.push(url)
    },
  }
  window.kolviaBridge = bridge
  return bridge
}
