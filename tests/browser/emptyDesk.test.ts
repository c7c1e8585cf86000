import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows } from './harness'

// A desk whose families are all gone, so nobody has been answered yet: the
// figures that are medians of first answers have nothing to measure and say
// so with a dash, never as an instant "0m".

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

beforeAll(async () => {
  // The sample's made-up activity would bring new families in while the pages are read.
  await suite.desk.ask('settings.set', { patch: { demo_activity: false } }, tokens.admin)
  for (;;) {
    const leads = await suite.desk.ask<{ items: { id: number }[] }>('leads.list', { limit: 200 }, tokens.admin)
    if (leads.items.length === 0) break
    await suite.desk.ask('leads.delete', { ids: leads.items.map((lead) => lead.id) }, tokens.admin)
  }
})

/** The value and the change a KPI card shows under its label, once the card has its figures. */
async function kpiCard(page: Page, scope: string, label: string) {
  const card = page.locator(`${scope} .ui-kpi`).filter({ has: page.locator('.ui-kpi__label', { hasText: label }) })
  await card.locator('.ui-kpi__value').waitFor()
  return {
    value: (await card.locator('.ui-kpi__value').textContent())?.trim(),
    change: (await card.locator('.ui-delta__pill').textContent())?.trim(),
  }
}

describe('first response on a desk nobody has answered yet', () => {
  it.each([
    ['the director’s home', '/', '[data-home="leadership"]'],
    ['the funnel report', '/reports/funnel', '[data-page="reports"]'],
  ])('shows a dash on %s', async (_name, address, scope) => {
    const page = await suite.open(tokens.admin, address)
    expect(await kpiCard(page, scope, 'First response')).toEqual({ value: '—', change: '—' })
    // Beside it, counts of nothing are still counts.
    expect((await kpiCard(page, scope, 'Enrolled')).value).toBe('0')
    await page.close()
  })
})
