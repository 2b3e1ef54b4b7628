// End-to-end run of the built page (web/static) in headless Chromium with a
// scripted bridge. Run with `npm run e2e`, which builds the page first.
// Screenshots of both themes land in web/test-results/.

import assert from 'node:assert/strict'
import { mkdirSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { bundleBudget } from '../build-tools/bundleSizes.js'
import { openBrowser, startStaticServer } from './harness.js'
import { installScriptedBridge } from './fakeBridge.js'

const webDir = fileURLToPath(new URL('..', import.meta.url))
const staticDir = join(webDir, 'static')
const resultsDir = join(webDir, 'test-results')

const subnets = [
  { name: 'eth0', network: '192.168.1.0/24' },
  { name: 'wlan0', network: '10.0.0.0/24' },
  { name: 'vpn', network: '10.9.9.0/24' },
]
const devices = [
  { ip: '192.168.1.9', mac: '00:1a:2b:3c:4d:09', type: 'Lumox', version: '1.2.0', hostname: 'lumox-lab-1', osImage: '' },
  { ip: '192.168.1.10', mac: '00:1a:2b:3c:4d:10', type: 'Lumox', version: '1.3.0', hostname: 'lumox-hall', osImage: '' },
  { ip: '192.168.1.21', mac: 'a4:5e:60:aa:01:21', type: 'Halvo', version: '1.8.0', hostname: '', osImage: 'legacy' },
  { ip: '192.168.1.22', mac: 'a4:5e:60:aa:01:22', type: 'Halvo', version: '2.1.0', hostname: '', osImage: 'ab' },
  { ip: '192.168.1.40', mac: '00:1a:2b:3c:4d:40', type: 'Lumox', version: '', hostname: 'lumox-spare', osImage: '' },
]
const releases = [
  { type: 'Lumox', kind: 'lumox', version: '1.3.0', name: 'lumox-1.3.0.bin', url: 'https://r/l', size: 10 },
  { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'halvo-1.9.0.tar', url: 'https://r/t', size: 10 },
  { type: 'Halvo', kind: 'raucb', version: '2.2.0', name: 'halvo-2.2.0.raucb', url: 'https://r/b', size: 10 },
  { type: 'Halvo', kind: 'halvoimg', version: '2.2.0', name: 'halvo-2.2.0.img', url: 'https://r/i', size: 10 },
]

let server
let baseURL
let closeBrowser
let page
let pageErrors = []

before(async () => {
  server = await startStaticServer(staticDir)
  baseURL = `http://127.0.0.1:${server.address().port}/`
  mkdirSync(resultsDir, { recursive: true })
  ;({ page, pageErrors, close: closeBrowser } = await openBrowser(installScriptedBridge, { subnets, devices, releases }))
})

after(async () => {
  await closeBrowser?.()
  server?.close()
})

const bridgeLog = () => page.evaluate(() => window.__bridgeLog)
const callsOf = async (name) => (await bridgeLog()).calls.filter((c) => c.name === name).map((c) => c.args)
const emit = (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload])
const progressValue = () => page.locator('progress').evaluate((el) => el.value)
const footer = () => page.locator('footer')
const bodyRows = () => page.locator('tbody tr')
// Found by its field, which (unlike a role) is matched while the dialog is closed too.
const addDialog = () => page.locator('dialog', { has: page.getByPlaceholder('Example: 192.168.0.0/24') })
const button = (name) => page.getByRole('button', { name, exact: true })

// Transitions finished at once, so a bar or a dialog is not caught halfway.
function screenshot(name) {
  return page.screenshot({ path: join(resultsDir, name), animations: 'disabled' })
}

async function firstCells() {
  return bodyRows().evaluateAll((rows) => rows.map((r) => r.querySelector('td').textContent.trim()))
}

async function scanToEnd() {
  await button('Scan').click()
  await emit('scan:progress', 0.5)
  await emit('scan:progress', 1)
  await page.evaluate(() => window.__finishScan())
  await assert.doesNotReject(footer().getByText('5 devices found').waitFor())
}

describe('built page', () => {
  it('is exactly index.html, one script bundle and one style sheet', () => {
    assert.deepEqual(readdirSync(staticDir).sort(), ['assets', 'index.html'])
    const assets = readdirSync(join(staticDir, 'assets')).sort()
    assert.equal(assets.length, 2, `assets: ${assets.join(', ')}`)
    assert.match(assets.find((f) => f.endsWith('.css')) ?? '', /^index-[\w-]+\.css$/)
    assert.match(assets.find((f) => f.endsWith('.js')) ?? '', /^index-[\w-]+\.js$/)
  })

  it('stays within its size budget', () => {
    const size = (suffix) => {
      const file = readdirSync(join(staticDir, 'assets')).find((f) => f.endsWith(suffix))
      return statSync(join(staticDir, 'assets', file)).size
    }
    assert.ok(size('.js') <= bundleBudget.script, `script bundle ${size('.js')} bytes, budget ${bundleBudget.script}`)
    assert.ok(size('.css') <= bundleBudget.style, `style sheet ${size('.css')} bytes, budget ${bundleBudget.style}`)
  })

  it('starts with the version, the subnets and the light theme', async () => {
    await page.goto(baseURL)
    await footer().getByText('Kolvia Finder 1.10.0').waitFor()
    assert.equal(await page.title(), 'Kolvia Finder')
    assert.deepEqual(await page.locator('select option').allTextContents(), [
      'Choose a network',
      '192.168.1.0/24 (eth0)',
      '10.0.0.0/24 (wlan0)',
      '10.9.9.0/24 (vpn)',
    ])
    assert.equal(await button('Scan').isDisabled(), true)
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'light')
    assert.deepEqual((await bridgeLog()).windowThemes, ['light'])
    await page.getByText('Choose a subnet and press Scan').waitFor()
  })

  it('adds a subnet by hand after refusing an invalid one', async () => {
    await button('Add subnet').click()
    const field = page.getByPlaceholder('Example: 192.168.0.0/24')
    await field.fill('172.16.0/24')
    await field.press('Enter')
    await page.getByText('invalid CIDR address: 172.16.0/24').waitFor()
    await screenshot('add-subnet-light.png')
    await field.fill('  172.16.0.0/24 ')
    await field.press('Enter')
    await addDialog().and(page.locator(':not([open])')).waitFor({ state: 'attached' })
    assert.equal(await addDialog().evaluate((d) => d.open), false)
    assert.equal(await page.locator('select').inputValue(), '172.16.0.0/24')
    assert.deepEqual(await callsOf('main.App.ValidateCIDR'), [['172.16.0/24'], ['172.16.0.0/24']])
  })

  it('shows a failed scan in the alert until dismissed', async () => {
    await page.locator('select').selectOption('10.9.9.0/24')
    await button('Scan').click()
    const alert = page.getByRole('alert')
    await alert.getByText('scanning 10.9.9.0/24: no route to host').waitFor()
    await screenshot('error-light.png')
    // Unlike the rest of the page, an error can be selected and copied.
    await alert.getByText('scanning 10.9.9.0/24: no route to host').click({ clickCount: 3 })
    assert.equal((await page.evaluate(() => String(getSelection()))).trim(), 'scanning 10.9.9.0/24: no route to host')
    await button('Dismiss').click()
    await alert.waitFor({ state: 'detached' })
  })

  it('scans with progress, and a cancel lists what was found so far', async () => {
    await page.locator('select').selectOption('192.168.1.0/24')
    await button('Scan').click()
    await button('Cancel').waitFor()
    assert.equal(await page.locator('select').isDisabled(), true)
    assert.equal(await button('Add subnet').isDisabled(), true)
    await page.getByText('Scanning\u2026').waitFor()
    await emit('scan:progress', 0.25)
    await emit('scan:progress', 0.4)
    assert.equal(await progressValue(), 0.4)
    await page.evaluate(() => window.__foundSoFar(2))
    await button('Cancel').click()
    await footer().getByText('2 devices found').waitFor()
    assert.deepEqual(await firstCells(), ['192.168.1.9', '192.168.1.10'])
    assert.equal(await progressValue(), 0.4)
    assert.deepEqual(await callsOf('main.App.CancelScan'), [[]])
    assert.deepEqual((await callsOf('main.App.Scan')).at(-1), ['192.168.1.0/24'])
  })

  it('scans to the end and filters the list', async () => {
    await scanToEnd()
    assert.deepEqual(await firstCells(), devices.map((d) => d.ip))
    assert.equal(await progressValue(), 1)
    const filter = page.getByPlaceholder('IP, hostname, MAC, type or version')
    await filter.fill('  A4:5E  ')
    await footer().getByText('5 devices found, 2 shown').waitFor()
    assert.deepEqual(await firstCells(), ['192.168.1.21', '192.168.1.22'])
    await filter.fill('no such device')
    await page.getByText('No device matches the filter').waitFor()
    await filter.fill('')
    await footer().getByText(/^5 devices found$/).waitFor()
    await filter.blur()
    const userSelect = (locator) => locator.evaluate((el) => getComputedStyle(el).userSelect)
    assert.equal(await userSelect(footer()), 'none')
    assert.equal(await userSelect(bodyRows().first().locator('td').first()), 'text')
    await screenshot('main-light.png')
  })

  it('opens a clicked device in the browser', async () => {
    const row = bodyRows().nth(1)
    assert.equal(await row.getAttribute('title'), 'Open http://192.168.1.10')
    await row.locator('td').nth(2).click()
    assert.deepEqual((await bridgeLog()).openedURLs, ['http://192.168.1.10'])
  })

  it('switches to dark, and the choice survives a reload', async () => {
    await button('Dark mode').click()
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark')
    assert.deepEqual((await bridgeLog()).windowThemes, ['light', 'dark'])
    await page.reload()
    await footer().getByText('Kolvia Finder 1.10.0').waitFor()
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark')
    assert.deepEqual((await bridgeLog()).windowThemes, ['dark'])
    assert.equal(await button('Light mode').getAttribute('title'), 'Switch to light mode')

    await page.locator('select').selectOption('192.168.1.0/24')
    await scanToEnd()
    await screenshot('main-dark.png')
    // The window's smallest size: the toolbar wraps, the table scrolls.
    await page.setViewportSize({ width: 480, height: 400 })
    await screenshot('narrow-dark.png')
    await page.setViewportSize({ width: 640, height: 720 })
    await button('Add subnet').click()
    await page.getByPlaceholder('Example: 192.168.0.0/24').fill('10.1.2.3')
    await page.getByPlaceholder('Example: 192.168.0.0/24').press('Enter')
    await page.getByText('invalid CIDR address: 10.1.2.3').waitFor()
    await screenshot('add-subnet-dark.png')
    await page.keyboard.press('Escape')
    await addDialog().and(page.locator(':not([open])')).waitFor({ state: 'attached' })
    await button('Add subnet').click()
    assert.equal(await page.getByPlaceholder('Example: 192.168.0.0/24').inputValue(), '')
    assert.equal(await page.getByText('invalid CIDR address').count(), 0)
  })

  it('logged no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
