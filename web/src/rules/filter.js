// Rules for narrowing the found devices down to what the filter field asks for
// and for the texts that describe the outcome.

const searchedFields = ['ip', 'hostname', 'mac', 'type', 'version']

export function matchesFilter(device, filterText) {
  const q = filterText.trim().toLowerCase()
  if (q === '') return true
  return searchedFields.some((field) => (device[field] ?? '').toLowerCase().includes(q))
}

export const emptyTexts = {
  scanning: 'Scanning\u2026',
  noMatch: 'No device matches the filter',
  noneFound: 'No Kolvia found on this subnet',
  notScanned: 'Choose a subnet and press Scan',
}

export function emptyText({ scanning, scanned, foundCount }) {
  if (scanning) return emptyTexts.scanning
  if (scanned && foundCount > 0) return emptyTexts.noMatch
  if (scanned) return emptyTexts.noneFound
  return emptyTexts.notScanned
}

export function countText({ scanned, foundCount, shownCount }) {
  if (!scanned) return ''
  const found = `${foundCount} device${foundCount === 1 ? '' : 's'} found`
  return shownCount === foundCount ? found : `${found}, ${shownCount} shown`
}
