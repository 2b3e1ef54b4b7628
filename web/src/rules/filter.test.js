import { describe, expect, it } from 'vitest'
import { countText, emptyText, matchesFilter } from './filter.js'

const device = {
  ip: '192.168.1.20',
  hostname: 'lab-lumox',
  mac: 'aa:bb:cc:0d:0e:0f',
  type: 'Lumox',
  version: '1.4.2',
  osImage: 'ab-image',
}

describe('matchesFilter', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['192.168.1.2', true],
    ['LAB', true],
    ['  AA:BB  ', true],
    ['lumox', true],
    ['1.4.2', true],
    ['1.4.3', false],
    ['ab-image', false], // the image flavour is not searched
    ['192.168.1.20 ', true],
    ['192.168.1.21', false],
  ])('filter %j gives %s', (filter, passes) => {
    expect(matchesFilter(device, filter)).toBe(passes)
  })

  it('matches a Halvo device without a hostname', () => {
    const halvo = { ...device, hostname: '', type: 'Halvo' }
    expect(matchesFilter(halvo, 'halvo')).toBe(true)
    expect(matchesFilter(halvo, 'lab')).toBe(false)
  })
})

describe('emptyText', () => {
  it.each([
    [{ scanning: true, scanned: true, foundCount: 3 }, 'Scanning\u2026'],
    [{ scanning: true, scanned: false, foundCount: 0 }, 'Scanning\u2026'],
    [{ scanning: false, scanned: true, foundCount: 3 }, 'No device matches the filter'],
    [{ scanning: false, scanned: true, foundCount: 0 }, 'No Kolvia found on this subnet'],
    [{ scanning: false, scanned: false, foundCount: 0 }, 'Choose a subnet and press Scan'],
  ])('%j gives %j', (state, text) => {
    expect(emptyText(state)).toBe(text)
  })
})

describe('countText', () => {
  it.each([
    [{ scanned: false, foundCount: 0, shownCount: 0 }, ''],
    [{ scanned: true, foundCount: 0, shownCount: 0 }, '0 devices found'],
    [{ scanned: true, foundCount: 1, shownCount: 1 }, '1 device found'],
    [{ scanned: true, foundCount: 2, shownCount: 2 }, '2 devices found'],
    [{ scanned: true, foundCount: 3, shownCount: 1 }, '3 devices found, 1 shown'],
    [{ scanned: true, foundCount: 1, shownCount: 0 }, '1 device found, 0 shown'],
  ])('%j gives %j', (state, text) => {
    expect(countText(state)).toBe(text)
  })
})
