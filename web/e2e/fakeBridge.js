// Injected into the page before its script runs, in place of the bridge the
// shell provides. It answers like the program would and records what the page
// asked for in window.__bridgeLog, so the test can check it. A scan stays open
// until the test finishes it (window.__finishScan) or the page cancels it; an
// update stays open until the test settles it (window.__settleUpdate).
export function installScriptedBridge({ subnets, devices, releases }) {
  const log = { calls: [], windowThemes: [], openedURLs: [] }
  const listeners = new Map()
  const openUpdates = new Map()
  let pendingScan = null
  let foundSoFar = []

  function emit(event, payload) {
    for (const callback of listeners.get(event) ?? []) callback(JSON.parse(JSON.stringify(payload)))
  }

  const operations = {
    'main.App.Version': () => '1.10.0',
    'main.App.Subnets': () => subnets,
    'main.App.ValidateCIDR': ([text]) => {
      if (!/^\d{1,3}(\.\d{1,3}){3}\/\d{1,2}$/.test(text)) throw new Error(`invalid CIDR address: ${text}`)
      return null
    },
    'main.App.Scan': ([network]) => {
      if (network === '10.9.9.0/24') throw new Error('scanning 10.9.9.0/24: no route to host')
      foundSoFar = []
      return new Promise((resolve) => {
        pendingScan = resolve
      })
    },
    'main.App.CancelScan': () => {
      pendingScan?.(foundSoFar)
      pendingScan = null
      return null
    },
    'main.App.LatestReleases': () => releases,
    'main.App.Update': ([ip]) =>
      new Promise((resolve, reject) => {
        openUpdates.set(ip, { resolve, reject })
      }),
  }

  window.__bridgeLog = log
  window.__emit = emit
  // Devices found so far, as a cancelled scan would return them.
  window.__foundSoFar = (count) => {
    foundSoFar = devices.slice(0, count)
  }
  window.__finishScan = () => {
    pendingScan?.(devices)
    pendingScan = null
  }
  // Resolves the update of ip, or rejects it with errorText.
  window.__settleUpdate = (ip, errorText = null) => {
    const update = openUpdates.get(ip)
    openUpdates.delete(ip)
    if (errorText === null) update.resolve(null)
    else update.reject(new Error(errorText))
  }

  window.kolviaBridge = {
    async call(name, args) {
      log.calls.push({ name, args })
      const operation = operations[name]
      if (!operation) throw new Error(`unknown operation ${name}`)
      const result = await operation(args)
      return JSON.parse(JSON.stringify(result))
    },
    on(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(callback)
      return () => listeners.get(event).delete(callback)
    },
    __emit: emit,
    setLightTheme() {
      log.windowThemes.push('light')
    },
    setDarkTheme() {
      log.windowThemes.push('dark')
    },
    openURL(url) {
      log.openedURLs.push(url)
    },
  }
}
