import { describe, expect, it } from 'vitest'
// The same table drives the program's tests (tests/app/offers_test.cpp): page and program must agree.
import table from '../../../tests/fixtures/offer_cases.json'
import {
  compareVersions,
  findRelease,
  isImageMove,
  isNewer,
  offerFor,
  offerLabel,
  offerRow,
  offerTitle,
  parseVersion,
} from './offers.js'

function release(item) {
  const fields = typeof item === 'string' ? table.releases[item] : item
  return { ...fields, url: `https://rel/${fields.name}`, size: 1 }
}

const releasesOf = (items) => items.map(release)

function device(fields) {
  return { ip: '192.168.1.20', mac: 'aa:bb:cc:dd:ee:ff', hostname: '', ...fields }
}

// What the Update column shows for a decision.
function cellText(decision) {
  if (decision.outcome === 'offer') return offerLabel(decision.release)
  return decision.outcome === 'upToDate' ? 'Up to date' : ''
}

const tripleText = (triple) => (triple === null ? null : [triple.major, triple.minor, triple.patch].map(String))

describe('parseVersion', () => {
  it.each(table.parseVersion)('reads $text', ({ text, triple }) => {
    expect(tripleText(parseVersion(text))).toEqual(triple)
  })

  it.each([null, undefined])('gives no version for %j', (text) => {
    expect(parseVersion(text)).toBeNull()
  })
})

describe('compareVersions and isNewer', () => {
  it.each(table.compareVersions)('$a against $b has sign $sign', ({ a, b, sign }) => {
    expect(Math.sign(compareVersions(parseVersion(a), parseVersion(b)))).toBe(sign)
    expect(Math.sign(compareVersions(parseVersion(b), parseVersion(a)))).toBe(-sign || 0)
  })

  it.each(table.isNewer)('release $release is newer than $than: $newer', ({ release: version, than, newer }) => {
    expect(isNewer({ type: 'Lumox', kind: 'lumox', version }, parseVersion(than))).toBe(newer)
  })
})

describe('findRelease', () => {
  it.each(table.findRelease)('finds $type/$kind in $releases', ({ releases, type, kind, found }) => {
    const list = releasesOf(releases)
    const result = findRelease(list, type, kind)
    if (found === null) {
      expect(result).toBeNull()
    } else {
      // The first in list order, the very object of the list.
      expect(result).toBe(list[releases.indexOf(found)])
    }
  })
})

describe('offerFor', () => {
  it.each(table.offerFor)('$case', ({ device: fields, releases, outcome, release: offered, text }) => {
    const decision = offerFor(device(fields), releasesOf(releases))
    expect(decision).toEqual(offered ? { outcome, release: release(offered) } : { outcome })
    expect(cellText(decision)).toBe(text)
  })
})

describe('offerRow', () => {
  const all = releasesOf(['lumox130', 'tar190', 'raucb220', 'image150'])
  it.each([
    [device({ type: 'Lumox', version: '1.2.0' }), release('lumox130'), false],
    [device({ type: 'Lumox', version: '1.3.0' }), null, true],
    [device({ type: 'Lumox', version: '' }), null, false],
  ])('maps the decision for %j onto offer and upToDate', (dev, offered, upToDate) => {
    expect(offerRow(dev, all)).toEqual({ device: dev, offer: offered, upToDate })
  })
})

describe('offer labels and titles', () => {
  it.each(table.labels)('labels $release', ({ release: name, imageMove, label }) => {
    expect(isImageMove(release(name))).toBe(imageMove)
    expect(offerLabel(release(name))).toBe(label)
  })

  it('titles the image move and ordinary updates', () => {
    expect(offerTitle(device({ type: 'Halvo', version: '1.9.0' }), release('image150'))).toBe(
      'Move this device to the A/B image, which replaces its operating system',
    )
    expect(offerTitle(device({ type: 'Halvo', version: '1.8.0' }), release('tar190'))).toBe(
      'Install Halvo 1.9.0 on this device',
    )
  })
})
