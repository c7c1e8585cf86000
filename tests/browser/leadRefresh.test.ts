import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startCentreSuite, type CentreSuite } from './fakeCentre'

// Opening a lead on a desk linked to the fake-centre program brings the
// centre's latest copy first; the panel quietly says "Updated from the centre"
// when, and only when, that copy changed the lead.

describe('opening a lead on a linked desk', () => {
  let suite: CentreSuite
  let token: string
  beforeAll(async () => {
    suite = await startCentreSuite()
    await suite.centre.addLead({ id: 7101, name: 'Kamola Rasulova', owner_id: 1 })
    await suite.centre.addLead({ id: 7102, name: 'Sardor Aliyev', owner_id: 1 })
    token = await suite.linkAsDirector() // the link's first cycle brings both leads in
  })
  afterAll(async () => {
    await suite?.stop()
  })

  async function openFromRegister(page: Page, name: string): Promise<string> {
    const row = page.locator('[data-leads-page] tr[data-row]', { hasText: name })
    await row.click()
    const panel = page.locator('[data-lead-panel] [data-lead-name]')
    await panel.waitFor()
    // The panel draws the lead only once its read has come back, and that read decides the mark.
    return (await panel.textContent()) ?? ''
  }

  async function closePanel(page: Page): Promise<void> {
    await page.click('[data-lead-close]')
    await page.waitForSelector('[data-lead-panel]', { state: 'detached' })
  }

  /**
   * Opens the lead until an opening brings the centre's new name. The desk
   * gives the centre's answer a moment only, and a busy machine can miss it:
   * that opening keeps the old name, and the desk asks again on a later one
   * (after the pauses that keep repeated opening from reaching the centre).
   */
  async function openUntilRenamed(page: Page, name: string, renamed: string): Promise<void> {
    const giveUp = Date.now() + 100_000
    while ((await openFromRegister(page, name)) !== renamed) {
      if (Date.now() > giveUp) throw new Error(`no opening of ${name} brought the centre's ${renamed}`)
      await closePanel(page)
    }
  }

  it('shows the mark for a lead the centre changed and not for one it left alone', { timeout: 150_000 }, async () => {
    await suite.centre.renameOnOpen(7101, 'Kamola Karimova')
    const page = await suite.open(token, '/leads')
    await page.waitForSelector('[data-leads-page] tr[data-row]:has-text("Sardor Aliyev")')

    await openUntilRenamed(page, 'Kamola Rasulova', 'Kamola Karimova')
    const mark = page.locator('[data-lead-panel] [data-from-centre]')
    await mark.waitFor()
    expect(await mark.textContent()).toBe('Updated from the centre')
    expect(await mark.isVisible()).toBe(true)

    await closePanel(page)
    expect(await openFromRegister(page, 'Sardor Aliyev')).toBe('Sardor Aliyev')
    expect(await page.locator('[data-lead-panel] [data-from-centre]').count()).toBe(0)
    await page.close()
  })
})
