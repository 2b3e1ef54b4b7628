import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import { deferred, installFakeBridge } from './testing/fakeBridge.js'

const lumox = { ip: '10.0.0.2', mac: 'aa:00', type: 'Lumox', version: '1.2.0', hostname: 'lab', osImage: '' }
const halvo = { ip: '10.0.0.3', mac: 'aa:01', type: 'Halvo', version: '1.8.0', hostname: '', osImage: 'bullseye' }
const lumoxRelease = { type: 'Lumox', kind: 'lumox', version: '1.3.0', name: 'lumox-1.3.0.swu', url: 'u', size: 1 }
const tarRelease = { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'halvo-1.9.0.tar', url: 'u', size: 1 }

let bridge
let wrapper
let updateCalls

async function mountApp() {
  updateCalls = new Map()
  bridge = installFakeBridge({
    'main.App.Version': () => '1.10.0',
    'main.App.Subnets': () => [{ name: 'eth0', network: '10.0.0.0/24' }],
    'main.App.LatestReleases': () => [lumoxRelease, tarRelease],
    'main.App.Update': (ip) => {
      const call = deferred()
      updateCalls.set(ip, call)
      return call.promise
    },
  })
  wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

const button = (text) => wrapper.findAll('button').find((b) => b.text() === text)
// The update dialog is the main view's last dialog.
const updateDialog = () => wrapper.findAll('dialog').at(-1)
const alertText = () => wrapper.find('.alert-error').text()
function updateCell(ip) {
  const row = wrapper.findAll('tbody tr').find((r) => r.find('td').text() === ip)
  return row.findAll('td').at(-1)
}

async function scanReturning(devices) {
  bridge.handlers['main.App.Scan'] = () => devices
  await button('Scan').trigger('click')
  await flushPromises()
}

async function confirmOffer(ip) {
  await updateCell(ip).find('button').trigger('click')
  await flushPromises()
  await updateDialog().find('form').trigger('submit')
  await flushPromises()
}

async function progress(ip, stage, done) {
  bridge.emit('update:progress', { ip, stage, done })
  await flushPromises()
}

describe('update flow in the main view', () => {
  it('walks an update from the offer to installing and back to the offer after a rescan', async () => {
    await mountApp()
    await scanReturning([lumox])
    await updateCell(lumox.ip).find('button').trigger('click')
    await flushPromises()
    expect(bridge.openedURLs).toStrictEqual([])
    expect(updateDialog().element.open).toBe(true)
    expect(updateDialog().find('h3').text()).toBe('Update Lumox at 10.0.0.2')

    await confirmOffer(lumox.ip)
    expect(updateCell(lumox.ip).text()).toBe('Downloading 0%')
    expect(bridge.callsOf('main.App.Update')).toStrictEqual([['10.0.0.2', 'Lumox', 'lumox-1.3.0.swu']])

    await progress(lumox.ip, 'download', 0.5)
    expect(updateCell(lumox.ip).text()).toBe('Downloading 50%')
    await progress(lumox.ip, 'upload', 0.25)
    expect(updateCell(lumox.ip).text()).toBe('Sending 25%')
    await progress('10.0.0.99', 'upload', 0.9)
    expect(updateCell(lumox.ip).text()).toBe('Sending 25%')

    updateCalls.get(lumox.ip).resolve(null)
    await flushPromises()
    expect(updateCell(lumox.ip).text()).toBe('Installing, restarts soon')

    // A failed scan changes nothing; the next list shows the new version.
    bridge.handlers['main.App.Scan'] = () => {
      throw new Error('scan failed')
    }
    await button('Scan').trigger('click')
    await flushPromises()
    expect(updateCell(lumox.ip).text()).toBe('Installing, restarts soon')

    await scanReturning([{ ...lumox, version: '1.3.0' }])
    expect(updateCell(lumox.ip).text()).toBe('Up to date')
  })

  it('clears installing entries after a cancelled scan that returns the partial list', async () => {
    await mountApp()
    await scanReturning([lumox])
    await confirmOffer(lumox.ip)
    updateCalls.get(lumox.ip).resolve(null)
    await flushPromises()

    const answer = deferred()
    bridge.handlers['main.App.Scan'] = () => answer.promise
    await button('Scan').trigger('click')
    await button('Cancel').trigger('click')
    answer.resolve([lumox])
    await flushPromises()
    expect(updateCell(lumox.ip).find('button').text()).toBe('Update to 1.3.0')
  })

  it('shows a failure in the alert and brings the offer back', async () => {
    await mountApp()
    await scanReturning([lumox])
    await confirmOffer(lumox.ip)
    await progress(lumox.ip, 'upload', 0.6)

    updateCalls.get(lumox.ip).reject(new Error('uploading: device answered 500'))
    await flushPromises()
    expect(alertText()).toContain('Updating 10.0.0.2 to 1.3.0 failed: uploading: device answered 500')
    expect(updateCell(lumox.ip).find('button').text()).toBe('Update to 1.3.0')
  })

  it('tracks two updates at once, each in its own row', async () => {
    await mountApp()
    await scanReturning([lumox, halvo])
    await confirmOffer(lumox.ip)
    await confirmOffer(halvo.ip)
    await progress(halvo.ip, 'upload', 0.4)
    expect(updateCell(lumox.ip).text()).toBe('Downloading 0%')
    expect(updateCell(halvo.ip).text()).toBe('Sending 40%')

    updateCalls.get(halvo.ip).resolve(null)
    updateCalls.get(lumox.ip).reject(new Error('download failed'))
    await flushPromises()
    expect(updateCell(halvo.ip).text()).toBe('Installing, restarts soon')
    expect(updateCell(lumox.ip).find('button').text()).toBe('Update to 1.3.0')
    expect(alertText()).toContain('Updating 10.0.0.2 to 1.3.0 failed: download failed')
  })

  it('starts nothing when the dialog is cancelled, and gives the focus back to the offer', async () => {
    await mountApp()
    await scanReturning([lumox])
    await updateCell(lumox.ip).find('button').trigger('click')
    await flushPromises()
    const cancel = updateDialog().findAll('button').find((b) => b.text() === 'Cancel')
    await cancel.trigger('click')
    await flushPromises()
    expect(updateDialog().element.open).toBe(false)
    expect(bridge.callsOf('main.App.Update')).toStrictEqual([])
    expect(document.activeElement).toBe(updateCell(lumox.ip).find('button').element)
  })

  it("gives the focus to the row's Update cell once a confirmed update has replaced the offer", async () => {
    await mountApp()
    await scanReturning([lumox, halvo])
    await confirmOffer(halvo.ip)
    await flushPromises()
    expect(updateCell(halvo.ip).text()).toBe('Downloading 0%')
    expect(document.activeElement).toBe(updateCell(halvo.ip).element)
  })

  it('reloads releases at mount, after every scan list without delaying it, and every 30 minutes', async () => {
    vi.useFakeTimers()
    await mountApp()
    const loads = () => bridge.callsOf('main.App.LatestReleases').length
    expect(loads()).toBe(1)

    const slowLoad = deferred()
    bridge.handlers['main.App.LatestReleases'] = () => slowLoad.promise
    await scanReturning([lumox])
    expect(loads()).toBe(2)
    // The scan's rows are shown while the new list is still loading.
    expect(updateCell(lumox.ip).find('button').text()).toBe('Update to 1.3.0')

    slowLoad.resolve([{ ...lumoxRelease, version: '1.4.0' }])
    await flushPromises()
    expect(updateCell(lumox.ip).find('button').text()).toBe('Update to 1.4.0')

    vi.advanceTimersByTime(30 * 60 * 1000)
    expect(loads()).toBe(3)
    wrapper.unmount()
    wrapper = null
    vi.advanceTimersByTime(60 * 60 * 1000)
    expect(loads()).toBe(3)
  })
})
