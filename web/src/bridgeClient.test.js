import { beforeEach, describe, expect, it } from 'vitest'
import {
  LatestReleases,
  Scan,
  Subnets,
  Update,
  ValidateCIDR,
  Version,
  onScanProgress,
  onUpdateProgress,
  openURL,
  rejectionText,
  setWindowTheme,
} from './bridgeClient.js'
import { installFakeBridge } from './testing/fakeBridge.js'

let bridge
beforeEach(() => {
  bridge = installFakeBridge()
})

describe('lists from the program', () => {
  it('copies subnets, devices and releases into records with exactly their fields', async () => {
    bridge.handlers['main.App.Subnets'] = () => [{ name: 'eth0', network: '10.0.0.0/24', mtu: 1500 }]
    bridge.handlers['main.App.Scan'] = () => [
      { ip: '10.0.0.5', mac: 'aa', type: 'Halvo', version: '1.0.0', hostname: '', osImage: 'x', extra: 1 },
    ]
    bridge.handlers['main.App.LatestReleases'] = () => [
      { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'h.tar', url: 'https://r/h.tar', size: 42, is_dir: false },
    ]
    expect(await Subnets()).toStrictEqual([{ name: 'eth0', network: '10.0.0.0/24' }])
    expect(await Scan('10.0.0.0/24')).toStrictEqual([
      { ip: '10.0.0.5', mac: 'aa', type: 'Halvo', version: '1.0.0', hostname: '', osImage: 'x' },
    ])
    expect(await LatestReleases()).toStrictEqual([
      { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'h.tar', url: 'https://r/h.tar', size: 42 },
    ])
    expect(bridge.callsOf('main.App.Scan')).toStrictEqual([['10.0.0.0/24']])
  })

  it.each([null, undefined, {}])('turns a missing list (%j) into an empty array', async (answer) => {
    bridge.handlers['main.App.Subnets'] = () => answer
    bridge.handlers['main.App.Scan'] = () => answer
    bridge.handlers['main.App.LatestReleases'] = () => answer
    expect(await Subnets()).toStrictEqual([])
    expect(await Scan('10.0.0.0/24')).toStrictEqual([])
    expect(await LatestReleases()).toStrictEqual([])
  })

  it('fills absent members with empty texts', async () => {
    bridge.handlers['main.App.Scan'] = () => [{ ip: '10.0.0.5', type: 'Halvo' }]
    expect(await Scan('10.0.0.0/24')).toStrictEqual([
      { ip: '10.0.0.5', mac: '', type: 'Halvo', version: '', hostname: '', osImage: '' },
    ])
  })

  it('passes a rejection on with the program\'s text', async () => {
    bridge.handlers['main.App.Version'] = () => {
      throw new Error('no version')
    }
    await expect(Version()).rejects.toThrow('no version')
  })
})

describe('ValidateCIDR', () => {
  it('gives null when the program accepts the text', async () => {
    expect(await ValidateCIDR('10.0.0.0/24')).toBeNull()
    expect(bridge.callsOf('main.App.ValidateCIDR')).toStrictEqual([['10.0.0.0/24']])
  })

  it('gives the rejection text when it refuses', async () => {
    bridge.handlers['main.App.ValidateCIDR'] = () => {
      throw new Error('invalid CIDR address: x')
    }
    expect(await ValidateCIDR('x')).toBe('invalid CIDR address: x')
  })
})

it('Update passes the device IP, the device type and the release name, in this order', async () => {
  await Update({ ip: '10.0.0.5', type: 'Halvo', version: '1.0.0' }, { name: 'halvo-1.9.0.tar', version: '1.9.0' })
  expect(bridge.callsOf('main.App.Update')).toStrictEqual([['10.0.0.5', 'Halvo', 'halvo-1.9.0.tar']])
})

describe('rejectionText', () => {
  it.each([
    [new Error('scan failed'), 'scan failed'],
    [new TypeError('bad'), 'bad'],
    [{ message: 'from an object' }, 'from an object'],
    ['plain text', 'plain text'],
    [42, '42'],
    [undefined, 'undefined'],
  ])('%o gives %j', (reason, text) => {
    expect(rejectionText(reason)).toBe(text)
  })
})

describe('events and window calls', () => {
  it('delivers progress until unsubscribed', () => {
    const fractions = []
    const updates = []
    const stopScan = onScanProgress((f) => fractions.push(f))
    const stopUpdate = onUpdateProgress((p) => updates.push(p))
    bridge.emit('scan:progress', 0.25)
    bridge.emit('update:progress', { ip: '10.0.0.5', stage: 'upload', done: 0.5, extra: true })
    stopScan()
    stopUpdate()
    bridge.emit('scan:progress', 0.5)
    bridge.emit('update:progress', { ip: '10.0.0.5', stage: 'upload', done: 1 })
    expect(fractions).toStrictEqual([0.25])
    expect(updates).toStrictEqual([{ ip: '10.0.0.5', stage: 'upload', done: 0.5 }])
  })

  it('sets the window theme from a dark flag and opens URLs', () => {
    setWindowTheme(true)
    setWindowTheme(false)
    openURL('http://10.0.0.5')
    expect(bridge.windowThemes).toStrictEqual(['dark', 'light'])
    expect(bridge.openedURLs).toStrictEqual(['http://10.0.0.5'])
  })
})
