import { describe, expect, it } from 'vitest'
import { sampleSuiteForFlows, waitForToast } from './harness'
import { clickInPanel } from './pointer'

// A campaign built from nothing on the sample centre: a segment narrowed with
// the pointer changes the audience preview, and the campaign, sent, goes out in
// batches until the page shows it sent.

interface Preview {
  matched: number
  reachable: number
}

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

describe('campaigns against the engine', () => {
  it('builds a segment, sees the preview follow it, sends the campaign and watches it go out', async () => {
    const everyone = await suite.desk.ask<Preview>('campaigns.preview', { channel: 'sms', segment: {} }, tokens.admin)
    const trial = await suite.desk.ask<Preview>('campaigns.preview', { channel: 'sms', segment: { stage_keys: ['trial'] } }, tokens.admin)
    expect(trial.reachable).toBeGreaterThan(0)
    expect(trial.reachable).toBeLessThan(everyone.reachable)

    const page = await suite.open(tokens.admin, '/campaigns/new')
    const reachable = page.locator('[data-audience-reachable]')
    await reachable.waitFor()
    // The sample's families keep arriving: the page's count is the engine's as it stands.
    await expect
      .poll(
        async () => {
          const now = await suite.desk.ask<Preview>('campaigns.preview', { channel: 'sms', segment: {} }, tokens.admin)
          return (await reachable.textContent())?.trim() === String(now.reachable)
        },
        { timeout: 30_000 },
      )
      .toBe(true)

    await page.click('[data-campaign-name] input, input[data-campaign-name]')
    await page.keyboard.type('Trial families, open day')
    await page.click('[data-campaign-body] textarea, textarea[data-campaign-body]')
    await page.keyboard.type('Saturday is our open day, {{name}}. Come and see the groups!')

    const builder = page.locator('[data-segment-builder]')
    await builder.getByRole('button', { name: /^Stages/ }).click()
    await clickInPanel(page.getByRole('option', { name: 'Trial lesson' }))
    await page.keyboard.press('Escape')
    await page.waitForFunction((n) => document.querySelector('[data-audience-reachable]')?.textContent?.trim() === String(n), trial.reachable)
    expect(await page.locator('[data-audience-sample] li').count()).toBe(Math.min(8, trial.reachable))

    await page.click('[data-campaign-send]')
    await page.waitForSelector('[data-confirm]')
    await page.click('[data-confirm-ok]')
    await waitForToast(page, 'Campaign is going out')
    await page.waitForURL(/\/campaigns\/\d+$/)
    // The events poller brings each batch; the last one turns the campaign sent.
    await page.waitForSelector('[data-campaign-status="sent"]', { timeout: 60_000 })
    expect(await page.textContent('[data-figure="recipients"]')).toBe(String(trial.reachable))
    // On its own page nothing offers to open the campaign again.
    const selfLinks = await page.$$eval(
      'a[href]',
      (links) => links.filter((link) => (link as HTMLAnchorElement).pathname === location.pathname).length,
    )
    expect(selfLinks).toBe(0)
    expect(await page.locator('[data-campaign-edit]').getByRole('link', { name: 'Open' }).count()).toBe(0)

    const id = Number(/\/campaigns\/(\d+)$/.exec(page.url())?.[1])
    const stored = await suite.desk.ask<{ status: string; name: string; segment: unknown }>('campaigns.get', { id }, tokens.admin)
    expect(stored).toMatchObject({ status: 'sent', name: 'Trial families, open day', segment: { stage_keys: ['trial'] } })
    await page.close()
  })
})
