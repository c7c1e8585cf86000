import { describe, expect, it } from 'vitest'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
import { boxOf, onScreen } from './measure'

// A lead's timeline longer than one page: the panel shows the newest page and
// "Show earlier" brings the older entries below it, clicked with the pointer.

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

interface TimelineRead {
  activities: { id: number; title: string; body: string | null }[]
  more_activities: boolean
}

const EARLIER: Record<string, string> = { en: 'Show earlier', ru: 'Показать более ранние', uz: 'Avvalgilarini ko‘rsatish' }

/** How many entries the lead's timeline holds, read page by page as the engine gives them. */
async function timelineLength(leadId: number): Promise<number> {
  let length = 0
  let before: number | undefined
  for (;;) {
    const args = before === undefined ? { id: leadId } : { id: leadId, before }
    const read = await suite.desk.ask<TimelineRead>('leads.get', args, tokens.admin)
    length += read.activities.length
    if (!read.more_activities) return length
    before = read.activities.at(-1)?.id
  }
}

describe('a timeline longer than one page', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  it.each(cases)('shows its earlier entries at the pointer’s click at $width px in $lang', async ({ width, lang }) => {
    const phone = `+99890${String(width).padStart(4, '0')}${cases.findIndex((one) => one.width === width && one.lang === lang)}11`
    const { lead } = await suite.desk.ask<{ lead: { id: number } }>(
      'leads.create',
      { lead: { full_name: `Timeline ${width} ${lang}`, phone } },
      tokens.admin,
    )
    const notes = Array.from({ length: 130 }, (_, at) => `Note ${at + 1}`)
    for (const body of notes) await suite.desk.ask('leads.note', { id: lead.id, body }, tokens.admin)
    const length = await timelineLength(lead.id)
    expect(length).toBeGreaterThan(notes.length)

    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/leads?lead=${lead.id}&lang=${lang}`)
    const panel = page.locator(`[data-lead-panel="${lead.id}"]`)
    const entries = panel.locator('[data-activity]')
    await panel.locator('[data-activity]').first().waitFor()
    expect(await entries.count()).toBe(100)

    const control = panel.locator('[data-show-earlier]')
    await control.scrollIntoViewIfNeeded()
    await waitForSteadyLayout(page)
    expect((await control.textContent())?.trim()).toBe(EARLIER[lang])
    expect(onScreen(await boxOf(control), width)).toBe(true)
    await control.click()
    await control.waitFor({ state: 'detached' })
    // The sample's automations may add entries meanwhile; the oldest is the lead's first.
    expect(await entries.count()).toBeGreaterThanOrEqual(length)
    expect(await entries.last().getAttribute('data-kind')).toBe('created')
    const shownNotes = await panel.locator('[data-activity][data-kind="note"] .history__body').allTextContents()
    expect(shownNotes).toEqual([...notes].reverse())
    await page.close()
  })
})
