import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, requireBuild, routeBridge, serveDist, startEngine, type Browser, type Engine } from './harness'

// A new user's first minutes: a new workspace offers only its welcome page,
// the sample centre is one click away, and one of the sample's accounts signs
// in to a desk full of made-up families.

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let engine: Engine

beforeAll(async () => {
  requireBuild()
  server = await serveDist()
  browser = await launchBrowser()
  engine = await startEngine()
  await routeBridge(browser.context, engine.port)
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await engine?.stop()
})

interface Lead {
  full_name: string
}

describe('from the welcome page into the sample centre', () => {
  it('opens the sample, signs in with a sample account and shows the sample’s leads', async () => {
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 860 })
    await page.goto(`${server.url}/`)
    await page.waitForSelector('[data-welcome]')
    expect(new URL(page.url()).pathname).toBe('/welcome')

    await page.click('[data-start-sample]')
    await page.waitForSelector('[data-sample-accounts]', { timeout: 30_000 })
    expect(new URL(page.url()).pathname).toBe('/sign-in')
    expect((await engine.call('workspace.status')).data).toMatchObject({ mode: 'sample' })

    await page.click('[data-account="bekzod"]')
    await page.waitForSelector('[data-side-nav]')
    expect(await page.textContent('[data-workspace-card]')).toContain('Chilonzor branch')
    const token = await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))
    expect((await engine.call('auth.me', {}, token)).data).toMatchObject({ username: 'bekzod', role: 'admin' })

    // The register lists the sample's families; the newest enquiry is on its first page.
    const listed = await engine.call('leads.list', {}, token)
    expect(listed.ok).toBe(true)
    const rows = (Array.isArray(listed.data) ? listed.data : (listed.data as { items: Lead[] }).items) as Lead[]
    expect(rows.length).toBeGreaterThan(0)
    await page.goto(`${server.url}/leads`)
    await page.waitForSelector('[data-side-nav]')
    await page.waitForFunction((name) => document.body.innerText.includes(name), rows[0]!.full_name)
    await page.close()
  })

  it('does not build the sample twice', async () => {
    const again = await engine.call('workspace.start_sample')
    expect(again).toMatchObject({ ok: true, data: { mode: 'sample' } })
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/welcome`)
    await page.waitForFunction(() => location.pathname !== '/welcome')
    await page.close()
  })
})
