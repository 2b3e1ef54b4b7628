// What both end-to-end scripts share: the built page served on loopback, as the shell serves the embedded
// tree, and Debian's Chromium opened on it with a scripted bridge and a watch for page errors.

import { mkdtempSync, rmSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { extname, join, normalize } from 'node:path'
import { chromium } from 'playwright-core'

const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }

// Flags that keep Chromium off the network except for the page on loopback.
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// Serves staticDir on 127.0.0.1 at a free port.
export function startStaticServer(staticDir) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname
    const file = normalize(join(staticDir, path === '/' ? 'index.html' : path))
    if (!file.startsWith(staticDir)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server))
  })
}

// Opens Chromium in a fresh profile with the window's size and installBridge(bridgeArgs) run before the page's
// script. Page errors, console errors and failed loads are collected in pageErrors. close() removes everything.
export async function openBrowser(installBridge, bridgeArgs) {
  const profileDir = mkdtempSync(join(tmpdir(), 'kolvia-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    viewport: { width: 640, height: 720 },
    timeout: 30_000,
  })
  context.setDefaultTimeout(10_000)
  await context.addInitScript(installBridge, bridgeArgs)
  const page = context.pages()[0] ?? (await context.newPage())
  const pageErrors = []
  page.on('pageerror', (err) => pageErrors.push(err.message))
  page.on('console', (msg) => {
    // Failed loads are checked by URL below; Chromium asks for a favicon the page does not have.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) pageErrors.push(msg.text())
  })
  page.on('response', (res) => {
    if (res.status() >= 400 && !res.url().endsWith('/favicon.ico')) pageErrors.push(`${res.status()} ${res.url()}`)
  })
  const close = async () => {
    await context.close()
    rmSync(profileDir, { recursive: true, force: true })
  }
  return { context, page, pageErrors, close }
}
