// End-to-end run of the real program's loopback bridge (kolvia-finder --serve) in headless Chromium, with
// simulated devices and a local release server: tests/browser/program_e2e.sh starts all of them and passes
//   KOLVIA_URL          the address the program printed, with its token
//   KOLVIA_LOG          the program's standard error (log lines and, with KOLVIA_SHELL_TRACE=1, the calls)
//   KOLVIA_SUBNET       a subnet with an outdated Lumox at KOLVIA_UPDATE_IP, an outdated Halvo and a current Lumox
//   KOLVIA_SLOW_SUBNET  a subnet where no address answers, so that a scan of it runs for its whole time limit
// Then attacks from a page of another loopback origin and from raw requests, each of which must be refused
// with exactly one log line and run nothing.

import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer, request as httpRequest } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { chromium } from 'playwright-core'
import { chromiumArgs } from './harness.js'

const startURL = process.env.KOLVIA_URL
const logFile = process.env.KOLVIA_LOG
const subnet = process.env.KOLVIA_SUBNET
const slowSubnet = process.env.KOLVIA_SLOW_SUBNET
const updateIP = process.env.KOLVIA_UPDATE_IP
assert.ok(startURL && logFile && subnet && slowSubnet && updateIP, 'run through tests/browser/program_e2e.sh')
const origin = new URL(startURL).origin
const port = Number(new URL(startURL).port)
const token = new URL(startURL).searchParams.get('token')

// A call that opens a URL if it ever runs: its trace line would show it.
const attackCall = JSON.stringify({ id: 99, method: 'window.openURL', params: ['http://10.9.9.9/'] })

let context
let page
let profileDir
const pageErrors = []

const logLines = () => readFileSync(logFile, 'utf8').split('\n').filter((line) => line !== '')
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const button = (name) => page.getByRole('button', { name, exact: true })
// The toolbar's Scan/Cancel button (the dialogs have a Cancel of their own).
const scanButton = (name) => page.getByRole('button', { name, exact: true }).first()
const footer = () => page.locator('footer')
const updateCell = (ip) => page.locator('tbody tr', { has: page.getByText(ip, { exact: true }) }).locator('td').last()

async function addSubnetAndSelect(network) {
  await button('Add subnet').click()
  const field = page.getByPlaceholder('Example: 192.168.0.0/24')
  await field.fill(network)
  await field.press('Enter')
  await page.waitForFunction((n) => document.querySelector('select')?.value === n, network)
  await page.locator('dialog[open]').waitFor({ state: 'detached' })
}

// Runs attempt, then waits until the program has logged what it logs for it. Returns the new lines.
async function newLinesDuring(attempt, expected = 1) {
  const before = logLines().length
  await attempt()
  for (let i = 0; i < 50 && logLines().length < before + expected; i++) await sleep(100)
  await sleep(300) // anything more would show by now
  return logLines().slice(before)
}

// Lines of the diagnostic trace (KOLVIA_SHELL_TRACE=1) may come in between: other calls answering, a page's
// stream noticed gone. No call may start, and the refusal is the one line the program itself logs.
function assertRefusedOnce(lines, reason) {
  assert.ok(!lines.some((line) => / bridge: \S+ called$/.test(line)), `a call ran:\n${lines.join('\n')}`)
  const logged = lines.filter((line) => !/^\S+ \S+ bridge: /.test(line))
  assert.equal(logged.length, 1, `expected one log line, got:\n${logged.join('\n')}`)
  assert.match(logged[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d refused /)
  assert.ok(logged[0].includes(reason), `${logged[0]} should say ${reason}`)
}

describe('the real program in Chromium over the loopback bridge', () => {
  before(async () => {
    profileDir = mkdtempSync(join(tmpdir(), 'kolvia-program-e2e-'))
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: chromiumArgs,
      viewport: { width: 640, height: 720 },
      timeout: 30_000,
    })
    context.setDefaultTimeout(15_000)
    page = context.pages()[0] ?? (await context.newPage())
    page.on('pageerror', (err) => pageErrors.push(err.message))
    page.on('console', (msg) => {
      if (msg.type() === 'error') pageErrors.push(msg.text())
    })
  })

  after(async () => {
    await context?.close()
    if (profileDir) rmSync(profileDir, { recursive: true, force: true })
  })

  it('opens with the token once and keeps it out of the address', async () => {
    await page.goto(startURL)
    assert.equal(page.url(), `${origin}/`)
    await footer().getByText('Kolvia Finder 1.10.0').waitFor()
    const cookies = await context.cookies(origin)
    assert.deepEqual(
      cookies.map((c) => [c.name, c.httpOnly, c.sameSite]),
      [[`kolvia-finder-${port}`, true, 'Strict']],
    )
    assert.equal(await page.evaluate(() => document.cookie), '')
  })

  it('adds a subnet, scans it and offers the newest releases', async () => {
    await addSubnetAndSelect(subnet)
    await button('Scan').click()
    await footer().getByText('3 devices found').waitFor({ timeout: 30_000 })
    await updateCell(updateIP).getByRole('button', { name: /^Update to / }).waitFor({ timeout: 30_000 })
  })

  it('updates a device until it is installing', async () => {
    await updateCell(updateIP).getByRole('button').click()
    await page.getByRole('heading', { name: `Update Lumox at ${updateIP}` }).waitFor()
    await page.getByRole('dialog').getByRole('button', { name: 'Update', exact: true }).click()
    await updateCell(updateIP).getByText('Installing, restarts soon', { exact: true }).waitFor({ timeout: 60_000 })
  })

  it('answers another call while a scan runs, and cancels the scan', async () => {
    await addSubnetAndSelect(slowSubnet)
    await button('Scan').click()
    await scanButton('Cancel').waitFor()
    const version = await page.evaluate(() => window.kolviaBridge.call('main.App.Version', []))
    assert.equal(version, '1.10.0')
    assert.equal(await scanButton('Cancel').isVisible(), true, 'the scan should still run')
    // Unanswered connects hold the scan for its whole 3 s limit; a scan that ends well before was cancelled.
    const clicked = Date.now()
    await scanButton('Cancel').click()
    await button('Scan').waitFor({ timeout: 3_000 })
    assert.ok(Date.now() - clicked < 1_500, `the scan took ${Date.now() - clicked} ms to end after Cancel`)
    await footer().getByText('0 devices found').waitFor()
  })

  it('keeps the theme across a reload, with the frame colour following it', async () => {
    await button('Dark mode').click()
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark')
    await page.reload()
    await footer().getByText('Kolvia Finder 1.10.0').waitFor()
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark')
    assert.equal(await page.locator('meta[name="color-scheme"]').getAttribute('content'), 'dark')
    assert.ok(await page.locator('meta[name="theme-color"]').getAttribute('content'))
    await button('Light mode').click()
  })

  it('left no page errors', () => {
    assert.deepEqual(pageErrors, [])
  })

  describe('a page of another loopback origin', () => {
    let attacker
    let attackerOrigin
    let attackPage

    before(async () => {
      // Served on another port of the same address: the same site as the program, so the browser sends the
      // program's SameSite=Strict cookie along. Only the Origin and the bridge's own header stop it.
      attacker = createServer((req, res) => {
        const what = new URL(req.url, 'http://x').searchParams.get('attack') ?? ''
        res.writeHead(200, { 'Content-Type': 'text/html' })
        res.end(`<!doctype html><title>attacker</title><body><script>window.target = ${JSON.stringify(origin)};
          window.call = ${JSON.stringify(attackCall)};</script><script>${attacks[what] ?? ''}</script></body>`)
      })
      await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve))
      attackerOrigin = `http://127.0.0.1:${attacker.address().port}`
      attackPage = await context.newPage()
    })

    after(async () => {
      await attackPage?.close()
      attacker?.close()
    })

    const attacks = {
      fetch: `fetch(target + '/bridge/call', { method: 'POST', mode: 'no-cors', credentials: 'include', body: call })`,
      fetchWithHeader: `fetch(target + '/bridge/call', { method: 'POST', credentials: 'include',
        headers: { 'X-Kolvia-Session': 'x', 'Content-Type': 'application/json' }, body: call }).catch(() => {})`,
      form: `const form = document.createElement('form'); form.method = 'POST'; form.enctype = 'text/plain';
        form.action = target + '/bridge/call'; const input = document.createElement('input');
        input.name = call.slice(0, -1) + ',"x":"'; input.value = '"}'; form.appendChild(input);
        document.body.appendChild(form); form.submit()`,
      eventSource: `new EventSource(target + '/bridge/events', { withCredentials: true })`,
      stream: `fetch(target + '/bridge/events', { method: 'POST', mode: 'no-cors', credentials: 'include' })`,
      script: `const s = document.createElement('script'); s.src = target + '/kolvia-bridge.js';
        document.body.appendChild(s)`,
    }

    const cases = [
      ['fetch', 'it comes from the origin'],
      ['fetchWithHeader', 'it comes from the origin'],
      ['form', 'it comes from the origin'],
      ['eventSource', 'it comes from the origin'],
      ['stream', 'it comes from the origin'],
      ['script', 'comes from a page of another origin'],
    ]
    for (const [name, reason] of cases) {
      it(`refuses a ${name} from it`, async () => {
        const lines = await newLinesDuring(async () => {
          await attackPage.goto(`${attackerOrigin}/?attack=${name}`)
        })
        assertRefusedOnce(lines, reason)
      })
    }
  })

  describe('raw requests', () => {
    // One request with exactly the given headers; resolves with the status.
    function raw(method, path, headers, body = '') {
      return new Promise((resolve, reject) => {
        const req = httpRequest({ host: '127.0.0.1', port, method, path, headers, setHost: false }, (res) => {
          res.resume()
          res.on('end', () => resolve(res.statusCode))
        })
        req.on('error', reject)
        req.end(body)
      })
    }
    const pageHeaders = (changes) => ({
      Host: `127.0.0.1:${port}`,
      Origin: origin,
      'X-Kolvia-Session': 'raw-test',
      Cookie: `kolvia-finder-${port}=${token}`,
      'Content-Type': 'application/json',
      ...changes,
    })

    const cases = [
      ['a rebinding Host', pageHeaders({ Host: `attacker.example:${port}` }), attackCall, 403, 'its Host'],
      ['no token', pageHeaders({ Cookie: 'theme=dark' }), attackCall, 403, 'it carries no token'],
      ['a wrong token', pageHeaders({ Cookie: `kolvia-finder-${port}=${'0'.repeat(64)}` }), attackCall, 403,
        'it carries a wrong token'],
      ['an oversized body', pageHeaders({}), ' '.repeat(70 * 1024) + attackCall, 413, 'the body is too large'],
    ]
    for (const [name, headers, body, status, reason] of cases) {
      it(`refuses ${name}`, async () => {
        let got
        const lines = await newLinesDuring(async () => {
          got = await raw('POST', '/bridge/call', headers, body)
        })
        assert.equal(got, status)
        assertRefusedOnce(lines, reason)
      })
    }

    it('serves the page to nobody without the token', async () => {
      let got
      const lines = await newLinesDuring(async () => {
        got = await raw('GET', '/', { Host: `127.0.0.1:${port}` })
      })
      assert.equal(got, 403)
      assertRefusedOnce(lines, 'it carries no token')
    })
  })
})
