import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import { deferred, installFakeBridge } from './testing/fakeBridge.js'

const eth0 = { name: 'eth0', network: '192.168.1.0/24' }
const wlan0 = { name: 'wlan0', network: '10.0.0.0/24' }

function device(ip, extra = {}) {
  return { ip, mac: 'aa:bb:cc:dd:ee:ff', type: 'Lumox', version: '1.0.0', hostname: `host-${ip}`, osImage: '', ...extra }
}

let bridge
let wrapper

async function mountApp(handlers = {}) {
  bridge = installFakeBridge({
    'main.App.Version': () => '1.10.0',
    'main.App.Subnets': () => [eth0],
    'main.App.LatestReleases': () => [],
    ...handlers,
  })
  wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  window.localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

const button = (text) => wrapper.findAll('button').find((b) => b.text() === text)
const select = () => wrapper.find('select')
const filterField = () => wrapper.find('input[type="search"]')
const progress = () => wrapper.find('progress').element
const alert = () => wrapper.find('[role="alert"]')
const footer = () => wrapper.find('footer')
const bodyRows = () => wrapper.findAll('tbody tr')
const shownIPs = () => bodyRows().map((r) => r.find('td').text())
const emptyCell = () => wrapper.find('tbody td[colspan="5"]')

// Starts a scan whose answer the test gives later.
async function startScan() {
  const answer = deferred()
  bridge.handlers['main.App.Scan'] = () => answer.promise
  await button('Scan').trigger('click')
  return answer
}

async function scanReturning(devices) {
  const answer = await startScan()
  answer.resolve(devices)
  await flushPromises()
}

describe('start-up', () => {
  it('shows the version and selects the only subnet', async () => {
    await mountApp()
    expect(footer().text()).toContain('Kolvia Finder 1.10.0')
    expect(select().element.value).toBe('192.168.1.0/24')
    expect(button('Scan').element.disabled).toBe(false)
    expect(emptyCell().text()).toBe('Choose a subnet and press Scan')
    expect(footer().find('span').text()).toBe('')
  })

  it.each([
    ['no subnet', []],
    ['several subnets', [eth0, wlan0]],
  ])('with %s selects nothing and keeps Scan disabled', async (_, list) => {
    await mountApp({ 'main.App.Subnets': () => list })
    expect(select().element.value).toBe('')
    expect(button('Scan').element.disabled).toBe(true)
    expect(select().findAll('option').map((o) => o.text())).toStrictEqual([
      'Choose a network',
      ...list.map((s) => `${s.network} (${s.name})`),
    ])
    expect(select().find('option').element.disabled).toBe(true)
  })

  it.each(['main.App.Version', 'main.App.Subnets'])('shows %s failing in the alert and stores neither answer', async (failing) => {
    await mountApp({
      [failing]: () => {
        throw new Error('listing interfaces: access denied')
      },
    })
    expect(alert().text()).toContain('listing interfaces: access denied')
    expect(footer().text()).not.toContain('1.10.0')
    expect(select().findAll('option')).toHaveLength(1)
    await button('Dismiss').trigger('click')
    expect(alert().exists()).toBe(false)
  })

  it('names the progress bar and the add-subnet field for assistive technology', async () => {
    await mountApp()
    expect(wrapper.find('progress').attributes('aria-label')).toBe('Scan progress')
    expect(wrapper.find('input[placeholder="Example: 192.168.0.0/24"]').attributes('aria-label')).toBe(
      'Subnet in CIDR notation',
    )
  })

  it('subscribes to both events when mounted and ends both subscriptions when unmounted', async () => {
    await mountApp()
    expect(bridge.listenerCount('scan:progress')).toBe(1)
    expect(bridge.listenerCount('update:progress')).toBe(1)
    wrapper.unmount()
    wrapper = null
    expect(bridge.listenerCount('scan:progress')).toBe(0)
    expect(bridge.listenerCount('update:progress')).toBe(0)
  })
})

describe('adding a subnet', () => {
  async function addByHand(text) {
    await button('Add subnet').trigger('click')
    await flushPromises()
    const dialog = wrapper.findComponent({ name: 'AddSubnetDialog' })
    await dialog.find('input').setValue(text)
    await dialog.find('form').trigger('submit')
    await flushPromises()
  }

  it('appends a new network without a name and selects it', async () => {
    await mountApp()
    await addByHand(' 172.16.0.5/16 ')
    expect(select().findAll('option').map((o) => o.text())).toStrictEqual([
      'Choose a network',
      '192.168.1.0/24 (eth0)',
      '172.16.0.5/16',
    ])
    expect(select().element.value).toBe('172.16.0.5/16')
  })

  it('selects an already listed network without a second entry', async () => {
    await mountApp({ 'main.App.Subnets': () => [eth0, wlan0] })
    await addByHand('10.0.0.0/24')
    expect(select().findAll('option')).toHaveLength(3)
    expect(select().element.value).toBe('10.0.0.0/24')
    expect(button('Scan').element.disabled).toBe(false)
  })
})

describe('scanning', () => {
  it('locks the subnet controls while a scan runs and lists the result', async () => {
    await mountApp()
    bridge.emit('scan:progress', 0.4)
    await flushPromises()
    expect(progress().value).toBe(0.4)

    const answer = await startScan()
    expect(bridge.callsOf('main.App.Scan')).toStrictEqual([['192.168.1.0/24']])
    expect(progress().value).toBe(0)
    expect(button('Scan')).toBeUndefined()
    expect(button('Cancel').element.disabled).toBe(false)
    expect(select().element.disabled).toBe(true)
    expect(button('Add subnet').element.disabled).toBe(true)
    expect(emptyCell().text()).toBe('Scanning\u2026')

    bridge.emit('scan:progress', 0.5)
    answer.resolve([device('192.168.1.9'), device('192.168.1.10')])
    await flushPromises()

    expect(shownIPs()).toStrictEqual(['192.168.1.9', '192.168.1.10'])
    expect(footer().text()).toContain('2 devices found')
    expect(progress().value).toBe(0.5)
    expect(button('Scan').exists()).toBe(true)
    expect(select().element.disabled).toBe(false)
    expect(filterField().element.disabled).toBe(false)
  })

  it('keeps the previous rows while a rescan runs', async () => {
    await mountApp()
    await scanReturning([device('192.168.1.9')])
    const answer = await startScan()
    expect(shownIPs()).toStrictEqual(['192.168.1.9'])
    answer.resolve([])
    await flushPromises()
    expect(emptyCell().text()).toBe('No Kolvia found on this subnet')
    expect(footer().text()).toContain('0 devices found')
    expect(filterField().element.disabled).toBe(true)
  })

  it('lists what a cancelled scan found and keeps the progress where it stopped', async () => {
    await mountApp()
    const answer = await startScan()
    bridge.emit('scan:progress', 0.3)
    await button('Cancel').trigger('click')
    expect(bridge.callsOf('main.App.CancelScan')).toStrictEqual([[]])
    answer.resolve([device('192.168.1.7')])
    await flushPromises()
    expect(shownIPs()).toStrictEqual(['192.168.1.7'])
    expect(footer().text()).toContain('1 device found')
    expect(progress().value).toBe(0.3)
    expect(alert().exists()).toBe(false)
  })

  it('shows a failed scan in a selectable alert and keeps the previous devices', async () => {
    await mountApp()
    await scanReturning([device('192.168.1.9')])
    const answer = await startScan()
    bridge.emit('scan:progress', 0.2)
    answer.reject(new Error('invalid CIDR address: 192.168.1.0/33'))
    await flushPromises()
    expect(alert().text()).toContain('invalid CIDR address: 192.168.1.0/33')
    // The page's text cannot be selected elsewhere; an error must be, to be pasted into a ticket.
    expect(alert().classes()).toContain('select-text')
    expect(shownIPs()).toStrictEqual(['192.168.1.9'])
    expect(footer().text()).toContain('1 device found')
    expect(progress().value).toBe(0.2)
    expect(button('Scan').exists()).toBe(true)
  })

  it('keeps the keyboard focus on Scan as it turns into Cancel and back', async () => {
    await mountApp()
    button('Scan').element.focus()
    const answer = await startScan()
    expect(document.activeElement).toBe(button('Cancel').element)
    expect(button('Cancel').classes()).not.toContain('btn-primary')
    await button('Cancel').trigger('click')
    answer.resolve([device('192.168.1.7')])
    await flushPromises()
    expect(document.activeElement).toBe(button('Scan').element)
    expect(button('Scan').classes()).toContain('btn-primary')
  })

  it('does not cancel the scan on the second click of a double-click on Scan', async () => {
    await mountApp()
    await startScan()
    button('Cancel').element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 }))
    expect(bridge.callsOf('main.App.CancelScan')).toStrictEqual([])
    expect(button('Cancel').exists()).toBe(true)
  })

  it('clears the alert when the next scan starts', async () => {
    await mountApp()
    const failed = await startScan()
    failed.reject(new Error('scan failed'))
    await flushPromises()
    expect(alert().exists()).toBe(true)
    await startScan()
    expect(alert().exists()).toBe(false)
  })
})

describe('filter', () => {
  const devices = [
    device('192.168.1.2', { mac: 'aa:bb:cc:00:00:02' }),
    device('192.168.1.3', { mac: '00:11:22:33:44:55', hostname: 'halvo-3', type: 'Halvo' }),
    device('192.168.1.4', { mac: 'aa:bb:cc:00:00:04', version: '2.0.0' }),
  ]

  it('is disabled until devices are found', async () => {
    await mountApp()
    expect(filterField().element.disabled).toBe(true)
    expect(filterField().attributes('placeholder')).toBe('IP, hostname, MAC, type or version')
  })

  it('narrows the rows and the count, and says when nothing matches', async () => {
    await mountApp()
    await scanReturning(devices)
    await filterField().setValue('  AA:BB:CC  ')
    expect(shownIPs()).toStrictEqual(['192.168.1.2', '192.168.1.4'])
    expect(footer().text()).toContain('3 devices found, 2 shown')

    await filterField().setValue('halvo')
    expect(shownIPs()).toStrictEqual(['192.168.1.3'])

    await filterField().setValue('nothing like it')
    expect(emptyCell().text()).toBe('No device matches the filter')
    expect(footer().text()).toContain('3 devices found, 0 shown')
  })

  it('keeps its text across a new scan result', async () => {
    await mountApp()
    await scanReturning(devices)
    await filterField().setValue('2.0.0')
    await scanReturning([...devices, device('192.168.1.5', { version: '2.0.0' })])
    expect(filterField().element.value).toBe('2.0.0')
    expect(shownIPs()).toStrictEqual(['192.168.1.4', '192.168.1.5'])
  })
})

describe('theme', () => {
  it.each([
    [null, 'light', 'Dark mode', 'Switch to dark mode'],
    ['dark', 'dark', 'Light mode', 'Switch to light mode'],
    ['Dark', 'light', 'Dark mode', 'Switch to dark mode'],
  ])('stored %j starts %s', async (stored, theme, label, title) => {
    if (stored !== null) window.localStorage.setItem('theme', stored)
    await mountApp()
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme)
    expect(bridge.windowThemes).toStrictEqual([theme])
    const toggle = button(label)
    expect(toggle.attributes('title')).toBe(title)
  })

  it('switches, stores and tells the window on every change', async () => {
    await mountApp()
    await button('Dark mode').trigger('click')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(window.localStorage.getItem('theme')).toBe('dark')
    await button('Light mode').trigger('click')
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    expect(window.localStorage.getItem('theme')).toBe('light')
    expect(bridge.windowThemes).toStrictEqual(['light', 'dark', 'light'])
  })

  it('still switches when storage refuses to write', async () => {
    await mountApp()
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    await button('Dark mode').trigger('click')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    vi.restoreAllMocks()
  })
})

it('opens a clicked device in the browser', async () => {
  await mountApp()
  await scanReturning([device('192.168.1.9'), device('192.168.1.10')])
  await bodyRows()[1].trigger('click')
  expect(bridge.openedURLs).toStrictEqual(['http://192.168.1.10'])
})
