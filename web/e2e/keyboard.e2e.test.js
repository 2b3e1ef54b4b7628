// The built page (web/static) from the keyboard and the mouse in headless Chromium: scanning from the keyboard
// with the focus kept on Scan/Cancel, every row reached with Tab and opened with Enter, the offer buttons'
// own keys, where the focus lands when the update dialog closes, and clicks that select text instead of
// opening a device. Run with `npm run e2e`; screenshots land in web/test-results/.

import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { installScriptedBridge } from './fakeBridge.js'
import { openBrowser, startStaticServer } from './harness.js'
import { longDevices, longReleases } from './longRows.js'

const webDir = fileURLToPath(new URL('..', import.meta.url))
const staticDir = join(webDir, 'static')
const resultsDir = join(webDir, 'test-results')

let server
let closeBrowser
let page
let pageErrors = []

before(async () => {
  server = await startStaticServer(staticDir)
  mkdirSync(resultsDir, { recursive: true })
  const subnets = [{ name: 'eth0', network: '192.168.100.0/24' }]
  ;({ page, pageErrors, close: closeBrowser } = await openBrowser(installScriptedBridge, {
    subnets,
    devices: longDevices,
    releases: longReleases,
  }))
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`http://127.0.0.1:${server.address().port}/`)
  await page.locator('footer').getByText('Kolvia Finder 1.10.0').waitFor()
})

after(async () => {
  await closeBrowser?.()
  server?.close()
})

const openedURLs = async () => (await page.evaluate(() => window.__bridgeLog)).openedURLs
const row = (ip) => page.locator('tbody tr', { has: page.getByText(ip, { exact: true }) })
const updateCell = (ip) => row(ip).locator('td').last()
const dialogIsOpen = () => page.locator('dialog.modal').last().evaluate((d) => d.open)

// What has the keyboard focus, as a user would name it: a row by its address, anything else by its text or
// its placeholder.
function focused() {
  return page.evaluate(() => {
    const e = document.activeElement
    if (e === null || e === document.body) return 'nothing'
    if (e.tagName === 'TR') return `row ${e.cells[0].textContent}`
    if (e.tagName === 'TD') return `cell "${e.textContent.trim()}" of ${e.parentElement.cells[0].textContent}`
    return `${e.tagName.toLowerCase()} "${e.placeholder || e.textContent.trim()}"`
  })
}

// Focus moves may wait for a render or a dialog's close event: give them up to two seconds.
async function waitForFocus(expected) {
  for (let i = 0; i < 100 && (await focused()) !== expected; i++) await page.waitForTimeout(20)
  assert.equal(await focused(), expected)
}

describe('keyboard and mouse', () => {
  it('scans from the keyboard, the focus staying on the button as it turns into Cancel and back', async () => {
    await page.keyboard.press('Tab')
    await page.keyboard.press('Tab')
    await page.keyboard.press('Tab')
    assert.equal(await focused(), 'button "Scan"')
    await page.keyboard.press('Enter')
    await waitForFocus('button "Cancel"')
    await page.evaluate(() => window.__foundSoFar(2))
    await page.keyboard.press('Enter')
    await page.locator('footer').getByText('2 devices found').waitFor()
    await waitForFocus('button "Scan"')

    await page.keyboard.press('Enter')
    await waitForFocus('button "Cancel"')
    await page.evaluate(() => window.__finishScan())
    await page.locator('footer').getByText('8 devices found').waitFor()
    await waitForFocus('button "Scan"')
  })

  it('reaches every row with Tab, each followed by its offer, and opens a row with Enter', async () => {
    await page.keyboard.press('Tab')
    assert.equal(await focused(), 'input "IP, hostname, MAC, type or version"')
    const expected = []
    for (const device of longDevices) {
      expected.push(`row ${device.ip}`)
      const offer = updateCell(device.ip).getByRole('button')
      if ((await offer.count()) > 0) expected.push(`button "${(await offer.textContent()).trim()}"`)
    }
    const reached = []
    for (let i = 0; i < expected.length; i++) {
      await page.keyboard.press('Tab')
      reached.push(await focused())
    }
    assert.deepEqual(reached, expected)
    await page.keyboard.press('Tab')
    assert.equal(await focused(), 'button "Dark mode"')

    await page.keyboard.press('Shift+Tab')
    assert.equal(await focused(), 'row 192.168.100.207')
    await screenshot('keyboard-row-focus.png')
    await page.keyboard.press('Enter')
    assert.deepEqual(await openedURLs(), ['http://192.168.100.207'])
    // A held Enter repeats; it opens the device once.
    await row('192.168.100.200').focus()
    await page.keyboard.down('Enter')
    await page.keyboard.down('Enter')
    await page.keyboard.up('Enter')
    assert.deepEqual(await openedURLs(), ['http://192.168.100.207', 'http://192.168.100.200'])
  })

  it('gives the offer button its own Enter and Space, and returns the focus to it when the dialog is cancelled', async () => {
    const offer = updateCell('192.168.100.200').getByRole('button')
    await offer.focus()
    await page.keyboard.press('Enter')
    assert.equal(await dialogIsOpen(), true)
    assert.equal(await focused(), 'button "Update"')
    await page.keyboard.press('Escape')
    await waitForFocus('button "Update to 10.10.12-rc2"')

    const move = updateCell('192.168.100.201').getByRole('button')
    await move.focus()
    await page.keyboard.press('Space')
    assert.equal(await dialogIsOpen(), true)
    assert.equal(await focused(), 'button "Cancel"')
    await page.keyboard.press('Enter')
    assert.equal(await dialogIsOpen(), false)
    await waitForFocus('button "Move to Halvo 10.10.11-rc1"')
    assert.deepEqual(await openedURLs(), ['http://192.168.100.207', 'http://192.168.100.200'])
  })

  it('puts the focus on the Update cell when a confirmed update has replaced the offer', async () => {
    await updateCell('192.168.100.203').getByRole('button').focus()
    await page.keyboard.press('Enter')
    await page.keyboard.press('Enter')
    await waitForFocus('cell "Downloading 0%" of 192.168.100.203')
    await page.evaluate(() => window.__emit('update:progress', { ip: '192.168.100.203', stage: 'upload', done: 0.5 }))
    await waitForFocus('cell "Sending 50%" of 192.168.100.203')
    // The status is announced politely as it changes.
    assert.equal(await updateCell('192.168.100.203').locator('[aria-live="polite"]').textContent(), 'Sending 50%')
    await screenshot('keyboard-update-cell-focus.png')
    // Tab goes on from the row, to the next row.
    await page.keyboard.press('Tab')
    assert.equal(await focused(), 'row 192.168.100.204')
  })

  it('opens nothing for a click that ends a text selection, and once for a double-click', async () => {
    const before = (await openedURLs()).length
    const from = await row('192.168.100.204').locator('td').first().boundingBox()
    const to = await row('192.168.100.204').locator('td').nth(2).boundingBox()
    await page.mouse.move(from.x + 4, from.y + from.height / 2)
    await page.mouse.down()
    await page.mouse.move(to.x + to.width - 4, to.y + to.height / 2, { steps: 5 })
    await page.mouse.up()
    assert.match(await page.evaluate(() => String(getSelection())), /192\.168\.100\.204/)
    assert.equal((await openedURLs()).length, before)

    // A plain click outside the selected text ends the selection and opens the device. (A click on the
    // selected text only ends the selection.)
    await row('192.168.100.204').locator('td').nth(3).click()
    assert.deepEqual((await openedURLs()).slice(before), ['http://192.168.100.204'])

    await row('192.168.100.205').locator('td').nth(2).dblclick()
    assert.deepEqual((await openedURLs()).slice(before), ['http://192.168.100.204', 'http://192.168.100.205'])
  })

  it('names the progress bar, the table and the add-subnet field', async () => {
    await page.getByRole('progressbar', { name: 'Scan progress' }).waitFor()
    await page.getByRole('table', { name: 'Devices' }).waitFor()
    await page.getByRole('button', { name: 'Add subnet' }).click()
    await page.getByRole('textbox', { name: 'Subnet in CIDR notation' }).waitFor()
    await page.keyboard.press('Escape')
  })

  it('submits the add-subnet field with Enter, blank too, and validates each submission once', async () => {
    const validations = async () =>
      (await page.evaluate(() => window.__bridgeLog)).calls.filter((c) => c.name === 'main.App.ValidateCIDR')
    const addDialog = page.locator('dialog.modal', { has: page.getByText('Add subnet', { exact: true }) })
    const isOpen = () => addDialog.evaluate((d) => d.open)
    const before = (await validations()).length
    await page.getByRole('button', { name: 'Add subnet' }).click()
    const field = page.getByRole('textbox', { name: 'Subnet in CIDR notation' })
    await waitForFocus('input "Example: 192.168.0.0/24"')
    await page.keyboard.press('Enter')
    await page.getByText('invalid CIDR address:', { exact: true }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true)

    await field.fill(' 10.1.0.0/24 ')
    await page.keyboard.press('Enter')
    for (let i = 0; i < 100 && (await isOpen()); i++) await page.waitForTimeout(20)
    assert.equal(await isOpen(), false)
    assert.deepEqual(
      (await validations()).slice(before).map((c) => c.args),
      [[''], ['10.1.0.0/24']],
    )
  })

  it('logged no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})

function screenshot(name) {
  return page.screenshot({ path: join(resultsDir, name), animations: 'disabled' })
}
