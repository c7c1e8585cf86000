import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows } from './harness'
import { onScreen, snapshot } from './measure'

// A desk whose families are all gone, so nobody has been answered yet: the
// figures that are medians of first answers have nothing to measure and say
// so with a dash, never as an instant "0m"; a share of no lead is a dash too,
// and a team with nothing to do is neither graded nor praised.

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
    ['the director’s home', '/', '[data-home="leadership"]', 'Lead to student'],
    ['the funnel report', '/reports/funnel', '[data-page="reports"]', 'Conversion to enrolment'],
  ])('shows a dash on %s', async (_name, address, scope, conversion) => {
    const page = await suite.open(tokens.admin, address)
    expect(await kpiCard(page, scope, 'First response')).toEqual({ value: '—', change: '—' })
    // A share of no new lead is no "0%".
    expect(await kpiCard(page, scope, conversion)).toEqual({ value: '—', change: '—' })
    // Beside it, counts of nothing are still counts.
    expect((await kpiCard(page, scope, 'Enrolled')).value).toBe('0')
    await page.close()
  })
})

type Language = 'en' | 'ru' | 'uz'
const NOT_GRADED: Record<Language, string> = { en: 'Not graded', ru: 'Без оценки', uz: 'Baholanmagan' }
const RESPONSE: Record<Language, string> = { en: 'First response', ru: 'Первый ответ', uz: 'Birinchi javob' }
const FEE: Record<Language, string> = { en: 'Monthly fee', ru: 'Оплата в месяц', uz: 'Oylik to‘lov' }

/** A page at the width, in the language, signed in as the director, at the address. */
async function openIn(lang: Language, width: number, address: string): Promise<Page> {
  const page = await suite.browser.context.newPage()
  await page.setViewportSize({ width, height: 900 })
  await page.goto(`${suite.server.url}/sign-in`)
  await page.evaluate(
    ([kept, language]) => {
      localStorage.setItem('corvantis.crm.token', kept)
      localStorage.setItem('corvantis.language', JSON.stringify(language))
    },
    [tokens.admin, lang] as const,
  )
  await page.goto(`${suite.server.url}${address}`)
  await page.waitForSelector('[data-side-nav], [data-tab-bar]')
  return page
}

/** Closes the page and leaves English remembered for the next flows. */
async function closeIn(page: Page): Promise<void> {
  await page.evaluate(() => localStorage.setItem('corvantis.language', '"en"'))
  await page.close()
}

/** The texts of a table's column, found by its header, one per row. */
function columnTexts(page: Page, scope: string, header: string): Promise<string[]> {
  return page.$eval(
    scope,
    (table, wanted) => {
      const headers = [...table.querySelectorAll('thead th')].map((th) => th.textContent?.trim() ?? '')
      const at = headers.findIndex((text) => text.includes(wanted))
      return [...table.querySelectorAll('tbody tr[data-row]')].map((row) => row.children[at]?.textContent?.trim() ?? '')
    },
    header,
  )
}

describe('a team with nothing to grade', () => {
  it.each<[Language, number]>([
    ['en', 1480],
    ['ru', 390],
    ['uz', 1480],
    ['en', 390],
  ])('shows no grade, no praise and no first response of 0 minutes on the team page (%s, %i px)', async (lang, width) => {
    const page = await openIn(lang, width, '/team')
    await page.waitForSelector('[data-team-summary] [data-ungraded]')
    // LumoAI's own sentence stays English; the interface's words are the person's.
    expect(await page.textContent('[data-team-summary]')).toContain(
      'No agent has calls, messages or leads in the last 30 days, so there is nothing to grade yet.',
    )
    expect((await page.textContent('[data-team-grade]'))?.trim()).toBe(NOT_GRADED[lang])
    expect(await page.$('[data-grade-badge]')).toBeNull()
    expect(await page.$('[data-insight="praise"]')).toBeNull()
    const grade = await page.locator('[data-team-grade]').boundingBox()
    expect(grade && onScreen(grade, width)).toBe(true)
    const table = '[data-page="team"] table'
    await page.waitForSelector(`${table} tbody tr[data-row]`)
    const grades = await columnTexts(page, table, lang === 'en' ? 'Grade' : lang === 'ru' ? 'Оценка' : 'Baho')
    expect(grades.length).toBeGreaterThan(0)
    expect(new Set(grades)).toEqual(new Set([NOT_GRADED[lang]]))
    const responses = await columnTexts(page, table, RESPONSE[lang])
    expect(new Set(responses)).toEqual(new Set(['—']))
    // Nobody graded holds a place on the team.
    const places = await page.$$eval(`${table} tbody tr[data-row] .person__rank`, (ranks) => ranks.map((rank) => rank.textContent?.trim()))
    expect(new Set(places)).toEqual(new Set(['']))
    await snapshot(page, `team-ungraded-${lang}-${width}`)
    await closeIn(page)
  })

  it.each<[Language, number]>([
    ['en', 1480],
    ['uz', 390],
    ['ru', 1480],
  ])('shows an agent’s card without place, points, grade or 0 minutes (%s, %i px)', async (lang, width) => {
    const agent = suite.account('agent')
    const me = await suite.desk.ask<{ id: number }>('auth.me', {}, await suite.desk.tokenOf(agent.username))
    const page = await openIn(lang, width, `/team/${me.id}`)
    await page.waitForSelector('[data-card-summary] [data-ungraded]')
    expect(await page.textContent('[data-card-summary]')).toContain('so there is nothing to grade yet.')
    expect((await page.textContent('[data-card-grade]'))?.trim()).toBe(NOT_GRADED[lang])
    expect(await page.$('[data-points-change]')).toBeNull()
    expect(await page.$('[data-grade-badge]')).toBeNull()
    expect((await page.textContent('[data-figure="response"] dd'))?.trim()).toBe('—')
    const grade = await page.locator('[data-card-grade]').boundingBox()
    expect(grade && onScreen(grade, width)).toBe(true)
    await snapshot(page, `card-ungraded-${lang}-${width}`)
    await closeIn(page)
  })
})

describe('the home’s team table on a desk with nothing to grade', () => {
  const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ width, lang })))

  it.each(cases)('gives no agent a place, a grade or a share of no lead at $width px in $lang', async ({ width, lang }) => {
    const page = await openIn(lang, width, '/')
    const widget = '[data-home="leadership"] [data-widget="team"]'
    await page.waitForSelector(`${widget} tbody tr`)
    const rows = await page.$$eval(`${widget} tbody tr`, (found) =>
      found.map((row) => ({
        place: row.querySelector('[data-place]')?.textContent?.trim(),
        grade: row.children[1]?.textContent?.trim(),
        conversion: row.lastElementChild?.textContent?.trim(),
      })),
    )
    expect(rows.length).toBeGreaterThan(0)
    expect(new Set(rows.map((row) => JSON.stringify(row)))).toEqual(new Set([JSON.stringify({ place: '', grade: '—', conversion: '—' })]))
    expect(await page.$(`${widget} [data-grade-badge]`)).toBeNull()
    // The dash says why to whoever points at it.
    expect(await page.getAttribute(`${widget} [data-ungraded]`, 'title')).toBe(NOT_GRADED[lang])
    const table = await page.locator(`${widget} table`).boundingBox()
    expect(table && onScreen(table, width)).toBe(true)
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width)
    await page.locator(widget).scrollIntoViewIfNeeded()
    await snapshot(page, `home-team-ungraded-${lang}-${width}`)
    await closeIn(page)
  })
})

describe('a lead without a course', () => {
  beforeAll(async () => {
    await suite.desk.ask('leads.create', { lead: { full_name: 'Nocourse Family', phone: '+998901112299' } }, tokens.admin)
  })

  it.each<[Language, number]>([
    ['en', 1480],
    ['uz', 1480],
  ])('shows a dash for its monthly fee in the register (%s, %i px)', async (lang, width) => {
    const page = await openIn(lang, width, '/leads')
    const table = '[data-leads-page] table'
    await page.waitForSelector(`${table} tbody tr[data-row]:has-text("Nocourse Family")`)
    expect(await columnTexts(page, table, FEE[lang])).toEqual(['—'])
    await snapshot(page, `register-fee-${lang}-${width}`)
    await closeIn(page)
  })

  it.each<[Language, number]>([
    ['en', 1480],
    ['ru', 390],
  ])('shows a dash for its monthly fee on the pipeline card (%s, %i px)', async (lang, width) => {
    const page = await openIn(lang, width, '/pipeline')
    const card = page.locator('.pipeline-card', { hasText: 'Nocourse Family' })
    await card.waitFor()
    expect((await card.locator('.pipeline-card__fee').textContent())?.trim()).toBe('—')
    await snapshot(page, `pipeline-fee-${lang}-${width}`)
    await closeIn(page)
  })
})
