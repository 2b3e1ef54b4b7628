// End-to-end run of the update offers, the update dialog and the update flow on
// the built page (web/static, or KOLVIA_STATIC_DIR) in headless Chromium with
// a scripted bridge. Build first (`npm run build`), then
// `node e2e/update.e2e.test.js`. Screenshots of both dialog forms land in
// web/test-results/.

import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { openBrowser, startStaticServer } from './harness.js'

const webDir = fileURLToPath(new URL('..', import.meta.url))
const staticDir = resolve(process.env.KOLVIA_STATIC_DIR ?? join(webDir, 'static'))
const resultsDir = join(webDir, 'test-results')

const lumox = { ip: '192.168.1.9', mac: '00:1a:2b:3c:4d:09', type: 'Lumox', version: '1.2.0', hostname: 'lumox-lab-1', osImage: '' }
const halvoOld = { ip: '192.168.1.21', mac: 'a4:5e:60:aa:01:21', type: 'Halvo', version: '1.9.0', hostname: '', osImage: 'legacy' }
const halvoAB = { ip: '192.168.1.22', mac: 'a4:5e:60:aa:01:22', type: 'Halvo', version: '2.2.0', hostname: '', osImage: 'ab' }
const devices = [lumox, halvoOld, halvoAB]
const releases = [
  { type: 'Lumox', kind: 'lumox', version: '1.3.0', name: 'lumox-1.3.0.bin', url: 'https://r/l', size: 10 },
  { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'halvo-1.9.0.tar', url: 'https://r/t', size: 10 },
  { type: 'Halvo', kind: 'raucb', version: '2.2.0', name: 'halvo-2.2.0.raucb', url: 'https://r/b', size: 10 },
  { type: 'Halvo', kind: 'halvoimg', version: '2.2.0', name: 'halvo-2.2.0.img', url: 'https://r/i', size: 10 },
]

// Injected before the page's script. Scans answer at once with the scripted
// devices; each Update call stays open until the test settles it with
// window.__settleUpdate(ip, errorText or null).
function installUpdateBridge({ devices, releases }) {
  const log = { calls: [], openedURLs: [] }
  const listeners = new Map()
  const openUpdates = new Map()
  const copy = (value) => JSON.parse(JSON.stringify(value))

  function emit(event, payload) {
    for (const callback of listeners.get(event) ?? []) callback(copy(payload))
  }

  const operations = {
    'main.App.Version': () => '1.10.0',
    'main.App.Subnets': () => [{ name: 'eth0', network: '192.168.1.0/24' }],
    'main.App.ValidateCIDR': () => null,
    'main.App.Scan': () => devices,
    'main.App.CancelScan': () => null,
    'main.App.LatestReleases': () => releases,
    'main.App.Update': ([ip]) =>
      new Promise((resolve, reject) => {
        openUpdates.set(ip, { resolve, reject })
      }),
  }

  window.__bridgeLog = log
  window.__emit = emit
  window.__settleUpdate = (ip, errorText) => {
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
      return copy(await operation(args))
    },
    on(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(callback)
      return () => listeners.get(event).delete(callback)
    },
    __emit: emit,
    setLightTheme() {},
    setDarkTheme() {},
    openURL(url) {
      log.openedURLs.push(url)
    },
  }
}

let server
let closeBrowser
let page
let pageErrors = []

before(async () => {
  server = await startStaticServer(staticDir)
  mkdirSync(resultsDir, { recursive: true })
  ;({ page, pageErrors, close: closeBrowser } = await openBrowser(installUpdateBridge, { devices, releases }))
  await page.goto(`http://127.0.0.1:${server.address().port}/`)
})

after(async () => {
  await closeBrowser?.()
  server?.close()
})

const bridgeLog = () => page.evaluate(() => window.__bridgeLog)
const updateCalls = async () =>
  (await bridgeLog()).calls.filter((c) => c.name === 'main.App.Update').map((c) => c.args)
const emitProgress = (ip, stage, done) =>
  page.evaluate((p) => window.__emit('update:progress', p), { ip, stage, done })
const settleUpdate = (ip, errorText = null) => page.evaluate(([i, e]) => window.__settleUpdate(i, e), [ip, errorText])
const button = (name) => page.getByRole('button', { name, exact: true })
// Closed dialogs are hidden, so this finds the one that is open.
const dialogButton = (name) => page.getByRole('dialog').getByRole('button', { name, exact: true })
const dialogIsOpen = () => page.locator('dialog.modal').last().evaluate((d) => d.open)
const focusedText = () => page.evaluate(() => document.activeElement?.textContent.trim())
const updateCell = (ip) => page.locator('tbody tr', { has: page.getByText(ip, { exact: true }) }).locator('td').last()

function screenshot(name) {
  return page.screenshot({ path: join(resultsDir, name), animations: 'disabled' })
}

async function waitForCell(ip, text) {
  await updateCell(ip).getByText(text, { exact: true }).waitFor()
}

async function rescan() {
  await button('Scan').click()
  await button('Scan').waitFor()
}

describe('update flow on the built page', () => {
  it('offers updates and the image move after a scan', async () => {
    await button('Scan').waitFor()
    await rescan()
    await updateCell(lumox.ip).getByRole('button').waitFor()
    const offer = updateCell(lumox.ip).getByRole('button')
    assert.equal(await offer.textContent(), 'Update to 1.3.0')
    assert.equal(await offer.getAttribute('title'), 'Install Lumox 1.3.0 on this device')
    assert.match(await offer.getAttribute('class'), /btn-primary/)
    const move = updateCell(halvoOld.ip).getByRole('button')
    assert.equal((await move.textContent()).trim(), 'Move to Halvo 2.2.0')
    assert.match(await move.getAttribute('class'), /btn-warning/)
    await waitForCell(halvoAB.ip, 'Up to date')
  })

  it('closes the plain form on Escape and on a click outside without updating', async () => {
    await updateCell(lumox.ip).getByRole('button').click()
    assert.equal(await dialogIsOpen(), true)
    assert.deepEqual((await bridgeLog()).openedURLs, [])
    await page.keyboard.press('Escape')
    assert.equal(await dialogIsOpen(), false)

    await updateCell(lumox.ip).getByRole('button').click()
    assert.equal(await dialogIsOpen(), true)
    await page.mouse.click(8, 8)
    assert.equal(await dialogIsOpen(), false)
    assert.deepEqual(await updateCalls(), [])
  })

  it('walks a plain update from the dialog through progress to installing and back to the offer', async () => {
    await updateCell(lumox.ip).getByRole('button').click()
    await page.getByRole('heading', { name: 'Update Lumox at 192.168.1.9' }).waitFor()
    await page.getByText('Update from version 1.2.0 to 1.3.0?').waitFor()
    assert.equal(await focusedText(), 'Update')
    await screenshot('update-dialog-plain.png')

    await page.keyboard.press('Enter')
    await waitForCell(lumox.ip, 'Downloading 0%')
    assert.equal(await dialogIsOpen(), false)
    assert.deepEqual(await updateCalls(), [[lumox.ip, 'Lumox', 'lumox-1.3.0.bin']])

    await emitProgress(lumox.ip, 'download', 0.5)
    await waitForCell(lumox.ip, 'Downloading 50%')
    await emitProgress(lumox.ip, 'upload', 0.25)
    await waitForCell(lumox.ip, 'Sending 25%')
    await emitProgress('192.168.1.99', 'upload', 0.75)
    await screenshot('update-progress-row.png')

    await settleUpdate(lumox.ip)
    await waitForCell(lumox.ip, 'Installing, restarts soon')
    await rescan()
    assert.equal(await updateCell(lumox.ip).getByRole('button').textContent(), 'Update to 1.3.0')
  })

  it('gates the move behind the acknowledgement box and runs it beside another update', async () => {
    await updateCell(halvoOld.ip).getByRole('button').click()
    await page.getByRole('heading', { name: 'Move Halvo at 192.168.1.21 to Halvo 2' }).waitFor()
    assert.equal(await focusedText(), 'Cancel')
    const confirm = dialogButton('Move to Halvo 2.2.0')
    assert.equal(await confirm.isDisabled(), true)
    await screenshot('update-dialog-move.png')

    const box = page.getByRole('checkbox')
    await box.focus()
    await page.keyboard.press('Enter')
    assert.equal(await dialogIsOpen(), true)

    await page.getByText('I understand that this replaces the operating system of 192.168.1.21.').click()
    assert.equal(await box.isChecked(), true)
    assert.equal(await confirm.isEnabled(), true)
    await screenshot('update-dialog-move-acknowledged.png')
    await confirm.click()
    await waitForCell(halvoOld.ip, 'Downloading 0%')

    // Reopening unticks the box; the other device updates meanwhile.
    await updateCell(lumox.ip).getByRole('button').click()
    await dialogButton('Update').click()
    await emitProgress(halvoOld.ip, 'upload', 0.4)
    await emitProgress(lumox.ip, 'download', 1)
    await waitForCell(halvoOld.ip, 'Sending 40%')
    await waitForCell(lumox.ip, 'Downloading 100%')
    assert.deepEqual((await updateCalls()).slice(-2), [
      [halvoOld.ip, 'Halvo', 'halvo-2.2.0.img'],
      [lumox.ip, 'Lumox', 'lumox-1.3.0.bin'],
    ])

    await settleUpdate(halvoOld.ip, 'uploading to 192.168.1.21: device answered 413')
    await page.getByRole('alert').getByText('Updating 192.168.1.21 to 2.2.0 failed: uploading to 192.168.1.21: device answered 413').waitFor()
    assert.equal((await updateCell(halvoOld.ip).getByRole('button').textContent()).trim(), 'Move to Halvo 2.2.0')
    await waitForCell(lumox.ip, 'Downloading 100%')

    await updateCell(halvoOld.ip).getByRole('button').click()
    assert.equal(await page.getByRole('checkbox').isChecked(), false)
    await dialogButton('Cancel').click()
    await settleUpdate(lumox.ip)
    await waitForCell(lumox.ip, 'Installing, restarts soon')
    await screenshot('update-failed-and-installing.png')
  })

  it('logged no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
