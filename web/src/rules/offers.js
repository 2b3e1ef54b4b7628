// Which release, if any, a device row offers. Plain functions so that the
// decision can be checked as a table without mounting anything.

const VERSION_PATTERN = /^v?(\d+)\.(\d+)\.(\d+)/

// Devices report versions such as "v2.0.1", "2.0.1-rc1" or "2.0.1.7"; only
// the leading triple takes part in comparisons. Returns null when the text
// does not start with one. The numbers are BigInts: a device may report any
// number of digits, and beyond 2^53 ordinary numbers would compare wrongly.
export function parseVersion(text) {
  const match = VERSION_PATTERN.exec(String(text ?? '').trim())
  if (!match) return null
  return { major: BigInt(match[1]), minor: BigInt(match[2]), patch: BigInt(match[3]) }
}

function compareNumbers(a, b) {
  return a < b ? -1 : a > b ? 1 : 0
}

// -1, 0 or 1 like a sort comparator.
export function compareVersions(a, b) {
  return compareNumbers(a.major, b.major) || compareNumbers(a.minor, b.minor) || compareNumbers(a.patch, b.patch)
}

// A release whose version cannot be read is never newer than anything.
export function isNewer(release, triple) {
  const version = parseVersion(release.version)
  return version !== null && compareVersions(version, triple) > 0
}

export function findRelease(releases, type, kind) {
  return releases.find((r) => r.type === type && r.kind === kind) ?? null
}

export const Outcome = Object.freeze({
  offer: 'offer',
  upToDate: 'upToDate',
  unknown: 'unknown',
})

const UNKNOWN = Object.freeze({ outcome: Outcome.unknown })
const UP_TO_DATE = Object.freeze({ outcome: Outcome.upToDate })

function offer(release) {
  return { outcome: Outcome.offer, release }
}

// A missing release means the list cannot tell, which is not the same as
// being up to date.
function compareWith(release, triple) {
  if (release === null) return UNKNOWN
  return isNewer(release, triple) ? offer(release) : UP_TO_DATE
}

// Halvo devices below 2 on the old image are first brought to the newest tar
// release; only a device already on it is offered the move to the A/B image,
// whose version is not compared because it is a different product line.
export function offerFor(device, releases) {
  const triple = parseVersion(device.version)
  if (triple === null) return UNKNOWN

  if (device.type === 'Lumox') {
    return compareWith(findRelease(releases, 'Lumox', 'lumox'), triple)
  }
  if (device.osImage === 'ab' || triple.major >= 2n) {
    return compareWith(findRelease(releases, 'Halvo', 'raucb'), triple)
  }

  const tar = findRelease(releases, 'Halvo', 'tar')
  if (tar === null) return UNKNOWN
  if (isNewer(tar, triple)) return offer(tar)
  // Without an image flavour the device cannot say which image it runs.
  if (!device.osImage) return UNKNOWN

  const image = findRelease(releases, 'Halvo', 'halvoimg')
  return image === null ? UP_TO_DATE : offer(image)
}

// The row model of the device table's Update column.
export function offerRow(device, releases) {
  const decision = offerFor(device, releases)
  return {
    device,
    offer: decision.outcome === Outcome.offer ? decision.release : null,
    upToDate: decision.outcome === Outcome.upToDate,
  }
}

export function isImageMove(release) {
  return release.kind === 'halvoimg'
}

export function offerLabel(release) {
  return isImageMove(release) ? `Move to Halvo ${release.version}` : `Update to ${release.version}`
}

export function offerTitle(device, release) {
  return isImageMove(release)
    ? 'Move this device to the A/B image, which replaces its operating system'
    : `Install ${device.type} ${release.version} on this device`
}
