// Layout and legibility of the built page (web/static) in headless Chromium, at the window's size of 640×720
// and wider, with realistic long rows and every state of the Update cell, in both themes: nothing scrolls
// sideways, every Update cell is whole and inside the window, long hostnames are cut with an ellipsis and
// whole in their tooltip, addresses stay on one line, and every text reads at 4.5:1 or more.
// Run with `npm run e2e`; screenshots land in web/test-results/.

import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { textContrasts } from './contrast.js'
import { installScriptedBridge } from './fakeBridge.js'
import { openBrowser, startStaticServer } from './harness.js'
import { longDevices, longReleases, updateStates } from './longRows.js'

const webDir = fileURLToPath(new URL('..', import.meta.url))
const staticDir = join(webDir, 'static')
const resultsDir = join(webDir, 'test-results')
const WCAG_AA = 4.5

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
  // Colours are measured at once: no fading dialog or button may be caught halfway.
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`http://127.0.0.1:${server.address().port}/`)
})

after(async () => {
  await closeBrowser?.()
  server?.close()
})

const button = (name) => page.getByRole('button', { name, exact: true })
const row = (ip) => page.locator('tbody tr', { has: page.getByText(ip, { exact: true }) })
const updateCell = (ip) => row(ip).locator('td').last()

function screenshot(name) {
  return page.screenshot({ path: join(resultsDir, name), animations: 'disabled' })
}

// Confirms the offer of a row in the update dialog; its update then stays open in the scripted bridge.
async function startUpdate(ip) {
  await updateCell(ip).getByRole('button').click()
  await page.getByRole('dialog').getByRole('button', { name: 'Update', exact: true }).click()
  await updateCell(ip).getByText('Downloading 0%').waitFor()
}

// What keeps the page from fitting its window, as readable lines; empty when it fits.
function layoutProblems() {
  const problems = []
  const name = (e) => `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).split(' ')[0]}` : ''}`
  // An element scrolls sideways when it may scroll and its content is wider than its box. Content cut on
  // purpose (overflow hidden, the hostname's ellipsis) does not scroll.
  const scrollers = [document.scrollingElement, ...document.querySelectorAll('body *')].filter(
    (e) => e === document.scrollingElement || ['auto', 'scroll'].includes(getComputedStyle(e).overflowX),
  )
  for (const e of scrollers) {
    if (e.scrollWidth > e.clientWidth) problems.push(`${name(e)} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`)
  }
  const box = document.querySelector('table').parentElement.getBoundingClientRect()
  const right = Math.min(window.innerWidth, box.right)
  const oneLine = (node) => {
    const range = document.createRange()
    range.selectNodeContents(node)
    return range.getClientRects().length === 1
  }
  for (const tr of document.querySelectorAll('tbody tr')) {
    const [ip, , mac] = tr.cells
    const last = tr.cells[tr.cells.length - 1]
    const where = ip.textContent
    if (last.getBoundingClientRect().right > right + 0.5) {
      problems.push(`${where}: the last cell ends at ${last.getBoundingClientRect().right}, past ${right}`)
    }
    if (last.scrollWidth > last.clientWidth) problems.push(`${where}: the Update cell cuts its content`)
    for (const cell of [ip, mac]) if (cell.textContent && !oneLine(cell)) problems.push(`${where}: "${cell.textContent}" wraps`)
  }
  return problems
}

// The hostname cells whose text is cut, each with the tooltip it shows once the pointer is over it.
async function cutHostnames() {
  const cut = []
  for (const device of longDevices.filter((d) => d.hostname !== '')) {
    const cell = row(device.ip).locator('td').nth(1)
    await cell.hover()
    const state = await cell.evaluate((td) => ({
      cut: td.scrollWidth > td.clientWidth,
      ellipsis: getComputedStyle(td).textOverflow === 'ellipsis',
      title: td.getAttribute('title'),
    }))
    if (state.cut) cut.push({ hostname: device.hostname, ...state })
  }
  return cut
}

async function lowContrastTexts() {
  // A button that changes its style (an offer button under the pointer, the dialog's confirm button from the
  // move to the plain form) passes through blends of both for a moment.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'),
  )
  const texts = await page.evaluate(textContrasts)
  assert.ok(texts.length > 20, `only ${texts.length} texts found`)
  return texts.filter((t) => t.ratio < WCAG_AA).map((t) => `${t.text} (${t.fontSize}): ${t.ratio.toFixed(2)}`)
}

describe('long rows at 640×720', () => {
  it('shows every state of the Update cell', async () => {
    await button('Scan').click()
    await page.evaluate(() => window.__finishScan())
    await page.getByText('8 devices found').waitFor()
    for (const [ip, state] of Object.entries(updateStates)) {
      if (!('progress' in state) && !('settle' in state)) continue
      await startUpdate(ip)
      if (state.progress) {
        const [stage, done] = state.progress
        await page.evaluate((p) => window.__emit('update:progress', p), { ip, stage, done })
      } else {
        await page.evaluate(([i, e]) => window.__settleUpdate(i, e), [ip, state.settle])
      }
    }
    for (const [ip, state] of Object.entries(updateStates)) {
      await assert.doesNotReject(
        page.waitForFunction(([i, text]) => {
          const tr = [...document.querySelectorAll('tbody tr')].find((r) => r.cells[0].textContent === i)
          return tr.cells[4].textContent.trim() === text
        }, [ip, state.shows]),
        `${ip} should show "${state.shows}"`,
      )
    }
    await page.getByRole('alert').getByText(/^Updating 192\.168\.100\.206 to 10\.10\.11-rc1 failed: uploading/).waitFor()
    // The Version cell keeps its text, whatever room it has.
    assert.equal(await row('192.168.100.200').locator('td').nth(3).textContent(), '10.10.11-rc1 (Lumox)')
  })

  for (const theme of ['light', 'dark']) {
    it(`fits the window in the ${theme} theme`, async () => {
      if (theme === 'dark') await button('Dark mode').click()
      assert.equal(await page.locator('html').getAttribute('data-theme'), theme)
      await page.locator('body').hover({ position: { x: 2, y: 2 } })
      await screenshot(`long-rows-${theme}.png`)
      assert.deepEqual(await page.evaluate(layoutProblems), [])
    })

    it(`cuts long hostnames with an ellipsis and shows them whole in the tooltip (${theme})`, async () => {
      const cut = await cutHostnames()
      assert.ok(cut.length > 0, 'at 640 pixels at least one hostname should be cut')
      for (const c of cut) assert.deepEqual(c, { hostname: c.hostname, cut: true, ellipsis: true, title: c.hostname })
    })

    it(`reads at 4.5:1 or more in the ${theme} theme, dialogs included`, async () => {
      assert.deepEqual(await lowContrastTexts(), [])
      // Hovered and focused rows take another background.
      await row('192.168.100.202').locator('td').first().hover()
      assert.deepEqual(await lowContrastTexts(), [])

      await updateCell('192.168.100.201').getByRole('button').click()
      await page.getByRole('checkbox').waitFor()
      assert.deepEqual(await lowContrastTexts(), [])
      await screenshot(`long-rows-move-dialog-${theme}.png`)
      await page.keyboard.press('Escape')

      await updateCell('192.168.100.200').getByRole('button').click()
      await page.getByText('Update from version 10.10.11-rc1 to 10.10.12-rc2?').waitFor()
      assert.deepEqual(await lowContrastTexts(), [])
      await page.keyboard.press('Escape')

      await button('Add subnet').click()
      const field = page.getByRole('textbox', { name: 'Subnet in CIDR notation' })
      await field.fill('10.1.2.3')
      await field.press('Enter')
      await page.getByText('invalid CIDR address: 10.1.2.3').waitFor()
      assert.deepEqual(await lowContrastTexts(), [])
      await page.keyboard.press('Escape')
    })
  }

  it('shows hostnames whole once the window is wide enough', async () => {
    await page.setViewportSize({ width: 1024, height: 720 })
    await page.locator('body').hover({ position: { x: 2, y: 2 } })
    assert.deepEqual(await page.evaluate(layoutProblems), [])
    assert.deepEqual(await cutHostnames(), [])
    // Where nothing is cut, the row's own tooltip shows.
    const hostname = row('192.168.100.200').locator('td').nth(1)
    assert.equal(await hostname.getAttribute('title'), null)
    await screenshot('long-rows-wide-dark.png')
    await page.setViewportSize({ width: 640, height: 720 })
  })

  it('logged no script errors', () => {
    assert.deepEqual(pageErrors, [])
  })
})
