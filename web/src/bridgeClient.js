// The only module that touches window.kolviaBridge. Everything coming back
// from the program is copied into plain records with a fixed set of fields,
// so the views never hold objects shaped by the bridge or by the program.

function bridge() {
  return window.kolviaBridge
}

async function call(name, ...args) {
  return bridge().call(name, args)
}

function text(value) {
  return value == null ? '' : String(value)
}

function listOf(value, copy) {
  return Array.isArray(value) ? value.map((entry) => copy(entry ?? {})) : []
}

export function subnetRecord(s) {
  return { name: text(s.name), network: text(s.network) }
}

export function deviceRecord(d) {
  return {
    ip: text(d.ip),
    mac: text(d.mac),
    type: text(d.type),
    version: text(d.version),
    hostname: text(d.hostname),
    osImage: text(d.osImage),
  }
}

export function releaseRecord(r) {
  return {
    type: text(r.type),
    kind: text(r.kind),
    version: text(r.version),
    name: text(r.name),
    url: text(r.url),
    size: Number(r.size ?? 0),
  }
}

// The program rejects with an Error whose message is its own error text; show
// that text as it is. Anything else thrown is shown as its plain text.
export function rejectionText(reason) {
  if (reason instanceof Error) return reason.message
  if (reason != null && typeof reason === 'object' && typeof reason.message === 'string') {
    return reason.message
  }
  return String(reason)
}

export async function Version() {
  return text(await call('main.App.Version'))
}

export async function Subnets() {
  return listOf(await call('main.App.Subnets'), subnetRecord)
}

// Resolves with null when the text is a network in CIDR form, otherwise with
// the program's message saying why it is not.
export async function ValidateCIDR(cidr) {
  try {
    await call('main.App.ValidateCIDR', cidr)
    return null
  } catch (err) {
    return rejectionText(err)
  }
}

export async function Scan(network) {
  return listOf(await call('main.App.Scan', network), deviceRecord)
}

export async function CancelScan() {
  await call('main.App.CancelScan')
}

export async function LatestReleases() {
  return listOf(await call('main.App.LatestReleases'), releaseRecord)
}

export async function Update(device, release) {
  await call('main.App.Update', device.ip, device.type, release.name)
}

export function onScanProgress(callback) {
  return bridge().on('scan:progress', (fraction) => callback(Number(fraction)))
}

export function onUpdateProgress(callback) {
  return bridge().on('update:progress', (p) =>
    callback({ ip: text(p?.ip), stage: text(p?.stage), done: Number(p?.done ?? 0) }),
  )
}

export function setWindowTheme(dark) {
  if (dark) bridge().setDarkTheme()
  else bridge().setLightTheme()
}

export function openURL(url) {
  bridge().openURL(url)
}
