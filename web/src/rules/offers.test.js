import { describe, expect, it } from 'vitest'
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

function release(type, kind, version) {
  return { type, kind, version, name: `${kind}-${version}`, url: `https://rel/${kind}-${version}`, size: 1 }
}

function device(type, version, osImage = '') {
  return { ip: '192.168.1.20', mac: 'aa:bb:cc:dd:ee:ff', type, version, hostname: '', osImage }
}

const lumox130 = release('Lumox', 'lumox', '1.3.0')
const tar190 = release('Halvo', 'tar', '1.9.0')
const raucb210 = release('Halvo', 'raucb', '2.1.0')
const raucb220 = release('Halvo', 'raucb', '2.2.0')
const image150 = release('Halvo', 'halvoimg', '1.5.0')
const allReleases = [lumox130, tar190, raucb220, image150]

describe('parseVersion', () => {
  it.each([
    ['1.3.0', [1, 3, 0]],
    ['v1.3.0', [1, 3, 0]],
    ['1.3.0-beta', [1, 3, 0]],
    ['2.0.1-rc1', [2, 0, 1]],
    ['2.0.1.7', [2, 0, 1]],
    ['  v2.0.1\n', [2, 0, 1]],
    ['01.002.0003', [1, 2, 3]],
    ['10.20.300', [10, 20, 300]],
  ])('reads %j as %j', (text, [major, minor, patch]) => {
    expect(parseVersion(text)).toEqual({ major, minor, patch })
  })

  it.each(['', '   ', '2.0', 'dev', 'V1.2.3', 'vv1.2.3', 'x1.2.3', '1.2.x', '1..2.3', '-1.2.3', '١.٢.٣', null, undefined])(
    'gives no version for %j',
    (text) => {
      expect(parseVersion(text)).toBeNull()
    },
  )
})

describe('compareVersions and isNewer', () => {
  it.each([
    ['1.2.3', '1.2.3', 0],
    ['2.0.0', '1.9.9', 1],
    ['1.10.0', '1.9.0', 1],
    ['1.2.10', '1.2.9', 1],
    ['1.2.3', '1.3.0', -1],
    ['0.9.9', '1.0.0', -1],
  ])('%s against %s has sign %i', (a, b, sign) => {
    expect(Math.sign(compareVersions(parseVersion(a), parseVersion(b)))).toBe(sign)
  })

  it('treats only a strictly greater readable version as newer', () => {
    const triple = parseVersion('1.3.0')
    expect(isNewer(release('Lumox', 'lumox', '1.3.1'), triple)).toBe(true)
    expect(isNewer(release('Lumox', 'lumox', '1.3.0'), triple)).toBe(false)
    expect(isNewer(release('Lumox', 'lumox', '1.2.9'), triple)).toBe(false)
    expect(isNewer(release('Lumox', 'lumox', 'latest'), triple)).toBe(false)
  })
})

describe('findRelease', () => {
  it('takes the first release in list order that matches type and kind exactly', () => {
    const first = release('Halvo', 'tar', '1.0.0')
    const second = release('Halvo', 'tar', '9.0.0')
    const list = [release('Lumox', 'tar', '5.0.0'), first, second]
    expect(findRelease(list, 'Halvo', 'tar')).toBe(first)
    expect(findRelease(list, 'halvo', 'tar')).toBeNull()
    expect(findRelease(list, 'Halvo', 'TAR')).toBeNull()
    expect(findRelease([], 'Halvo', 'tar')).toBeNull()
  })
})

describe('offerFor', () => {
  const offer = (r) => ({ outcome: 'offer', release: r })
  const upToDate = { outcome: 'upToDate' }
  const unknown = { outcome: 'unknown' }

  it.each([
    // [what, device, releases, outcome]
    ['unreadable version', device('Lumox', 'dev'), allReleases, unknown],
    ['empty version', device('Halvo', '', 'ab'), allReleases, unknown],
    ['Lumox behind the lumox release', device('Lumox', '1.2.0'), allReleases, offer(lumox130)],
    ['Lumox v-prefixed version behind', device('Lumox', 'v1.2.9'), allReleases, offer(lumox130)],
    ['Lumox on the lumox release', device('Lumox', '1.3.0'), allReleases, upToDate],
    ['Lumox beta of the lumox release', device('Lumox', '1.3.0-beta'), allReleases, upToDate],
    ['Lumox ahead of the lumox release', device('Lumox', '1.4.0'), allReleases, upToDate],
    ['Lumox without a lumox release', device('Lumox', '1.2.0'), [tar190, raucb220, image150], unknown],
    ['Lumox ignores releases of the other type', device('Lumox', '1.2.0'), [release('Halvo', 'lumox', '9.0.0')], unknown],
    ['Lumox with an unreadable lumox release', device('Lumox', '1.2.0'), [release('Lumox', 'lumox', 'next')], upToDate],
    ['Halvo 2 behind the raucb release', device('Halvo', '2.1.0', 'ab'), allReleases, offer(raucb220)],
    ['Halvo 2 on the raucb release', device('Halvo', '2.2.0', 'ab'), allReleases, upToDate],
    ['Halvo 2 without a raucb release', device('Halvo', '2.1.0', 'ab'), [tar190, image150], unknown],
    ['Halvo 2 with empty osImage uses raucb, not tar', device('Halvo', '2.1.0'), [release('Halvo', 'tar', '3.0.0'), raucb220], offer(raucb220)],
    ['Halvo 1 on the A/B image uses raucb', device('Halvo', '1.5.0', 'ab'), allReleases, offer(raucb220)],
    ['Halvo 1 on the A/B image, raucb older', device('Halvo', '1.5.0', 'ab'), [release('Halvo', 'raucb', '1.0.0'), tar190], upToDate],
    ['Halvo 1 behind the tar release', device('Halvo', '1.8.0', 'bullseye'), allReleases, offer(tar190)],
    ['Halvo 1 behind the tar release, no osImage', device('Halvo', '1.8.0'), allReleases, offer(tar190)],
    ['Halvo 1 without a tar release', device('Halvo', '1.8.0', 'bullseye'), [raucb220, image150], unknown],
    ['Halvo 1 on the tar release moves to the image', device('Halvo', '1.9.0', 'bullseye'), allReleases, offer(image150)],
    ['Halvo 1 ahead of the tar release moves to the image', device('Halvo', '1.9.5', 'bullseye'), allReleases, offer(image150)],
    ['Halvo 1 on the tar release with an unreadable image version', device('Halvo', '1.9.0', 'x'), [tar190, release('Halvo', 'halvoimg', 'img')], offer(release('Halvo', 'halvoimg', 'img'))],
    ['Halvo 1 on the tar release, empty osImage', device('Halvo', '1.9.0'), allReleases, unknown],
    ['Halvo 1 on the tar release, no image release', device('Halvo', '1.9.0', 'bullseye'), [tar190, raucb220], upToDate],
    ['osImage "AB" is not the A/B image', device('Halvo', '1.9.0', 'AB'), allReleases, offer(image150)],
    ['unknown type follows the Halvo rules', device('Other', '1.8.0', 'bullseye'), allReleases, offer(tar190)],
    ['type compared case-sensitively', device('lumox', '1.2.0', 'bullseye'), allReleases, offer(tar190)],
  ])('%s', (_what, dev, releases, expected) => {
    expect(offerFor(dev, releases)).toEqual(expected)
  })

  it('offers the first matching release when the list holds several of a kind', () => {
    expect(offerFor(device('Halvo', '2.0.0', 'ab'), [raucb210, raucb220])).toEqual(offer(raucb210))
  })
})

describe('offerRow', () => {
  it.each([
    [device('Lumox', '1.2.0'), lumox130, false],
    [device('Lumox', '1.3.0'), null, true],
    [device('Lumox', ''), null, false],
  ])('maps the decision for %j onto offer and upToDate', (dev, offered, upToDate) => {
    expect(offerRow(dev, allReleases)).toEqual({ device: dev, offer: offered, upToDate })
  })
})

describe('offer labels and titles', () => {
  it('labels the image move and ordinary updates', () => {
    expect(isImageMove(image150)).toBe(true)
    expect(isImageMove(raucb220)).toBe(false)
    expect(offerLabel(image150)).toBe('Move to Halvo 1.5.0')
    expect(offerLabel(tar190)).toBe('Update to 1.9.0')
    expect(offerTitle(device('Halvo', '1.9.0', 'x'), image150)).toBe(
      'Move this device to the A/B image, which replaces its operating system',
    )
    expect(offerTitle(device('Halvo', '1.8.0', 'x'), tar190)).toBe('Install Halvo 1.9.0 on this device')
  })
})
