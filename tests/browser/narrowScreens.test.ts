import { describe, expect, it } from 'vitest'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
import { cutTexts, sidewaysScrollers, snapshot } from './measure'

// What a person meets on a phone and on a desk in every language: the
// pipeline cards' learner and course and the new stage's example read whole,
// and an agent's search in "My leads" says where it looked and offers all
// open leads with one click, the empty state's one primary action.

interface LeadPage {
  items: { id: number; full_name: string }[]
  total: number
}

const suite = sampleSuiteForFlows(['admin', 'agent'])
const { tokens } = suite
const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

/** A family no lead of the agent shares a name with, so a search in their own leads finds nothing. */
async function unassignedStranger(agentId: number): Promise<string> {
  const unassigned = await suite.desk.ask<LeadPage>('leads.list', { unassigned: true, limit: 50 }, tokens.admin)
  for (const lead of unassigned.items) {
    const own = await suite.desk.ask<LeadPage>('leads.list', { q: lead.full_name, owner_id: agentId, limit: 1 }, tokens.admin)
    if (own.total === 0) return lead.full_name
  }
  throw new Error('the sample has no unassigned family the agent shares no name with')
}

describe('texts on narrow and wide screens', () => {
  it.each(cases)('reads the pipeline cards and the new stage’s example whole at $width px in $lang', async ({ width, lang }) => {
    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/pipeline?lang=${lang}`)
    await page.locator('[data-card-sub]').first().waitFor()
    await waitForSteadyLayout(page)
    await snapshot(page, `pipeline-cards-${width}-${lang}`)
    expect(await cutTexts(page, '[data-card-sub]')).toEqual([])

    await page.goto(`${suite.server.url}/settings/pipeline?lang=${lang}`)
    const field = page.locator('[data-stage-new]')
    await field.waitFor()
    await waitForSteadyLayout(page)
    await snapshot(page, `new-stage-${width}-${lang}`)
    // The example is a placeholder, which cannot wrap: the field must hold it whole.
    const room = await field.evaluate((input) => {
      const element = input as HTMLInputElement
      const style = getComputedStyle(element)
      const context = document.createElement('canvas').getContext('2d')
      if (!context) throw new Error('no canvas to measure the example with')
      context.font = style.font
      const inner = element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
      return { needs: Math.ceil(context.measureText(element.placeholder).width), has: Math.floor(inner) }
    })
    expect(room.needs, JSON.stringify(room)).toBeLessThanOrEqual(room.has)
    expect(await sidewaysScrollers(page)).toEqual([])
    await page.close()
  })

  it.each(cases)('says an agent’s search looked in My leads only and searches all with one click at $width px in $lang', async ({ width, lang }) => {
    const me = await suite.desk.ask<{ id: number }>('auth.me', {}, tokens.agent)
    const name = await unassignedStranger(me.id)
    const page = await suite.open(tokens.agent, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/leads?lang=${lang}`)
    const search = page.locator('[data-register-toolbar] input[type="search"]')
    await search.waitFor()
    await search.click()
    await page.keyboard.type(name)
    const empty = page.locator('[data-leads-empty="searchedView"]')
    await empty.waitFor()
    await waitForSteadyLayout(page)
    await snapshot(page, `leads-searched-mine-${width}-${lang}`)
    const mine = (await page.locator('[data-view-chips] [data-view="mine"]').textContent())?.trim() ?? ''
    expect(mine).not.toBe('')
    expect(await empty.textContent()).toContain(mine)
    // The offer to search all leads is the one primary action; "New lead" beside it is a plain button.
    const primaries = empty.locator('button.ui-button-primary')
    expect(await primaries.count()).toBe(1)
    expect(await primaries.getAttribute('data-leads-search-all')).not.toBeNull()
    expect(await empty.locator('[data-leads-empty-new]').getAttribute('class')).toContain('ui-button-secondary')

    await page.locator('[data-leads-search-all]').click()
    await page.waitForURL((url) => url.searchParams.get('view') === 'open' || !url.searchParams.has('view'))
    await page.locator('[data-leads-page] tbody tr').filter({ hasText: name }).first().waitFor()
    expect(await search.inputValue()).toBe(name)
    expect(await empty.count()).toBe(0)
    await page.close()
  })
})
