import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startCentreSuite, type CentreSuite } from './fakeCentre'
import { submitSignIn } from './harness'

// A desk freshly linked to the fake-centre program, in its first minutes: a
// centre with no stages yet, the first leads the sync brings, leadership
// signing in again, and the link made from a phone.

declare global {
  interface Window {
    syncStates?: string[]
  }
}

/** Every state the sync indicator takes on the page from now on, the one it shows first included. */
async function recordSyncStates(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = []
    window.syncStates = seen
    const note = () => {
      const state = document.querySelector('[data-sync-indicator]')?.getAttribute('data-state')
      if (state && seen[seen.length - 1] !== state) seen.push(state)
    }
    new MutationObserver(note).observe(document.documentElement, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['data-state'],
    })
  })
  return () => page.evaluate(() => window.syncStates ?? [])
}

describe('a desk whose centre has no stages yet', () => {
  let suite: CentreSuite
  let token: string
  beforeAll(async () => {
    suite = await startCentreSuite()
    token = await suite.linkAsDirector()
  })
  afterAll(async () => {
    await suite?.stop()
  })

  it('shows the empty state with its guidance on the overview and the reports, never an error', async () => {
    const page = await suite.open(token, '/')
    await page.waitForSelector('[data-no-stages]')
    expect(await page.textContent('[data-no-stages]')).toContain('The pipeline has no stages yet')
    expect(await page.textContent('[data-no-stages]')).toContain('add stages in Settings')
    expect(await page.$('[role="alert"]')).toBeNull()

    await page.click('[data-side-nav] a[href="/reports"]')
    await page.waitForSelector('[data-page="reports"] [data-no-stages]')
    expect(await page.$('[role="alert"]')).toBeNull()
    await page.close()
  })

  it('refreshes the pipeline, the leads filters and the overview when the sync brings the first stages', async () => {
    const { centre } = suite
    const page = await suite.open(token, '/pipeline')
    await page.waitForFunction(() => document.body.innerText.includes('The pipeline has no stages yet'))

    await centre.addLead({ id: 7201, name: 'Malika Yusupova', stage_id: 2, owner_id: 1 })
    await centre.addLead({ id: 7202, name: 'Sardor Aliyev', stage_id: 3, owner_id: 1 })
    await page.click('[data-sync-indicator]')
    await page.click('[data-sync-now]')
    await page.keyboard.press('Escape')

    // Without a reload: the board gets the stages the leads came with.
    await page.waitForSelector('[data-kanban] [data-column="stage-3"]', { timeout: 20_000 })
    await page.waitForFunction(() => document.body.innerText.includes('across 2 stages'))
    await page.waitForSelector('[data-card-key]')

    await page.click('[data-side-nav] a[href="/leads"]')
    await page.waitForSelector('[data-register-toolbar] .ui-multi')

    await page.click('[data-side-nav] a[href="/"]')
    await page.waitForSelector('[data-home="leadership"] [data-widget="trend"]')
    expect(await page.$('[data-no-stages]')).toBeNull()
    expect(await page.$('[role="alert"]')).toBeNull()
    await page.close()
  })

  it('never shows the ask for a sign-in to leadership signing in again', async () => {
    const { engine, server, browser } = suite
    expect((await engine.call('auth.logout', {}, token)).ok).toBe(true)
    // With nobody holding a centre key, the sync asks for a sign-in.
    await expect
      .poll(async () => ((await engine.call('workspace.status')).data as { sync: { state: string } }).sync.state, { timeout: 15_000 })
      .toBe('error')

    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1480, height: 920 })
    await page.goto(`${server.url}/sign-in`)
    await page.evaluate(() => localStorage.clear())
    await page.goto(`${server.url}/sign-in`)
    const states = await recordSyncStates(page)
    await submitSignIn(page, 'director', 'director-pass')
    await page.waitForSelector('[data-sync-indicator]', { timeout: 20_000 })
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]', { timeout: 20_000 })
    expect(await states()).not.toContain('error')
    token = (await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))) ?? ''
    await page.close()
  })
})

describe('linking from a phone', () => {
  let suite: CentreSuite
  beforeAll(async () => {
    suite = await startCentreSuite()
  })
  afterAll(async () => {
    await suite?.stop()
  })

  it('opens the desk at the top, whatever the welcome form was scrolled to', async () => {
    const { browser, server, centre } = suite
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 390, height: 844 })
    await page.goto(`${server.url}/`)
    await page.waitForSelector('[data-welcome-link]')
    await page.click('[data-link-address]')
    await page.keyboard.type(centre.url)
    await page.click('[data-link-username]')
    await page.keyboard.type('director')
    await page.click('[data-link-password]')
    await page.keyboard.type('director-pass')
    // The form is taller than the phone: a person scrolls down to its button.
    await page.mouse.wheel(0, 600)
    await page.waitForFunction(() => window.scrollY > 0)

    await page.click('[data-link-submit]')
    await page.waitForSelector('[data-crm-shell] [data-home] h1', { timeout: 20_000 })
    expect(await page.evaluate(() => window.scrollY)).toBe(0)
    await page.close()
  })
})
