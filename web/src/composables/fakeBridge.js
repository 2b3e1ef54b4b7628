// A stand-in for window.kolviaBridge in page tests. Every call stays pending
// until the test settles it, so tests decide the order in which calls end.
export function installFakeBridge() {
  const calls = []
  const listeners = new Map()

  window.kolviaBridge = {
    call(name, args) {
      return new Promise((resolve, reject) => {
        calls.push({ name, args, resolve, reject })
      })
    },
    on(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(callback)
      return () => listeners.get(event).delete(callback)
    },
    setLightTheme() {},
    setDarkTheme() {},
    openURL() {},
  }

  return {
    calls,
    callsOf(name) {
      return calls.filter((c) => c.name === name)
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(payload)
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0
    },
  }
}
