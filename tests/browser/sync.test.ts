import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startFakeCentre, type FakeCentre } from './fakeCentre'
import {
  launchBrowser,
  openSignedIn,
  requireBuild,
  routeBridge,
  serveDist,
  startEngine,
  type Browser,
  type Engine,
} from './harness'

// The sync indicator in the top bar of a desk linked to the fake-centre
// program: it shows a cycle running, the desk in step, and the centre gone.

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let engine: Engine
let centre: FakeCentre

beforeAll(async () => {
  requireBuild()
  server = await serveDist()
  browser = await launchBrowser()
  engine = await startEngine()
  centre = await startFakeCentre()
  await routeBridge(browser.context, engine.port)
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await engine?.stop()
  await centre?.stop()
})

async function slowCentreDown(ms: number): Promise<void> {
  await fetch(`${centre.url}/api/v1/fake/delay/`, { method: 'POST', body: JSON.stringify({ ms }) })
}

describe('the sync indicator', () => {
  it('goes from syncing to idle against the centre, and to offline when the centre stops', async () => {
    const linked = await engine.call('workspace.link_centre', { url: centre.url, username: 'director', password: 'director-pass' })
    expect(linked.ok).toBe(true)
    const token = (linked.data as { token: string }).token
    const page = await openSignedIn(browser.context, server.url, token, '/')
    const indicator = page.locator('[data-sync-indicator]')
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]', { timeout: 20_000 })
    expect(await indicator.textContent()).toContain('Synced')

    await indicator.click()
    await page.waitForSelector('[data-sync-panel]')
    expect(await page.textContent('[data-sync-last]')).not.toContain('Not yet')

    // A slow centre keeps the cycle that "Sync now" runs in sight.
    await slowCentreDown(1500)
    await page.click('[data-sync-now]')
    await page.waitForSelector('[data-sync-indicator][data-state="syncing"]')
    expect(await indicator.textContent()).toContain('Syncing…')
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]', { timeout: 20_000 })
    await slowCentreDown(0)

    await centre.stop()
    await page.click('[data-sync-now]')
    await page.waitForSelector('[data-sync-indicator][data-state="offline"]', { timeout: 20_000 })
    expect(await indicator.textContent()).toContain('Offline')
    expect(await page.textContent('[data-sync-message]')).toBe(
      'The centre cannot be reached. Your work is kept here and goes when the connection is back.',
    )
    await page.close()
  })
})
