// The round trip of one call over the loopback bridge: 1,000 Version calls one after another from inside the
// page in headless Chromium, each timed in the page. Run from web/ (for playwright-core) by figures.sh with the
// program's address as the argument. Prints the median and the 99th percentile in milliseconds, then waits on
// standard input so that figures.sh can measure memory with the page open.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createRequire } from 'node:module'

const require = createRequire(join(process.cwd(), 'package.json'))
const { chromium } = require('playwright-core')
const url = process.argv[2]
const profile = mkdtempSync(join(tmpdir(), 'kolvia-round-trip-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 640, height: 720 },
})
const page = context.pages()[0] ?? (await context.newPage())
await page.goto(url)
await page.locator('footer').getByText('Kolvia Finder 1.10.0').waitFor()
await page.waitForTimeout(1000)
const times = await page.evaluate(async () => {
  const times = []
  for (let i = 0; i < 1000; i++) {
    const start = performance.now()
    await window.kolviaBridge.call('main.App.Version', [])
    times.push(performance.now() - start)
  }
  return times
})
times.sort((a, b) => a - b)
console.log(`loopback bridge: ${times.length} Version calls, median ${times[500].toFixed(3)} ms, ` +
  `p99 ${times[990].toFixed(3)} ms`)
console.log(`browser pid ${context.browser()?.process?.()?.pid ?? ''}`)
console.log('ready')
await new Promise((resolve) => process.stdin.once('data', resolve))
await context.close()
rmSync(profile, { recursive: true, force: true })
