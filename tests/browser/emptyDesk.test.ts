import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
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
const NO_DATA: Record<Language, string> = { en: 'No data for this period', ru: 'Нет данных за этот период', uz: 'Bu davr uchun ma’lumot yo‘q' }

/** A page at the width, in the language, signed in (as the director unless a token is given), at the address. */
async function openIn(lang: Language, width: number, address: string, token = tokens.admin): Promise<Page> {
  const page = await suite.browser.context.newPage()
  await page.setViewportSize({ width, height: 900 })
  await page.goto(`${suite.server.url}/sign-in`)
  await page.evaluate(
    ([kept, language]) => {
      localStorage.setItem('corvantis.crm.token', kept)
      localStorage.setItem('corvantis.language', JSON.stringify(language))
    },
    [token, lang] as const,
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

/**
 * Every text on the page's main column that shows a share or a mark of
 * nothing: "0%" (in any language's spacing) or "0.0". On a desk with nothing
 * measured such a figure claims a measurement that was never made.
 */
function zeroMeasures(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const zero = /(^|[^\d.,])(0[.,]0+\s?%?|0\s?%)(?![\d])/u
    const found: string[] = []
    const walker = document.createTreeWalker(document.querySelector('main') ?? document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.parentElement?.checkVisibility()) continue
      const text = (node.nodeValue ?? '').replace(/[\u00a0\u202f]/gu, ' ').trim()
      if (zero.test(text) && !found.includes(text)) found.push(text)
    }
    return found
  })
}

/** Waits until the page's figures have come: no placeholder bars left and the boxes still. */
async function figuresShown(page: Page, ready: string): Promise<void> {
  await page.waitForSelector(ready)
  await page.waitForFunction(() => document.querySelectorAll('main .ui-skeleton').length === 0)
  await waitForSteadyLayout(page)
}

describe('one empty state on every page of figures of a desk with nothing measured', () => {
  const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ width, lang })))

  it.each(cases)('shows no 0% and no 0.0 on the home, the reports, the team and a card at $width px in $lang', async ({ width, lang }) => {
    const agent = suite.account('agent')
    const me = await suite.desk.ask<{ id: number }>('auth.me', {}, await suite.desk.tokenOf(agent.username))
    const seen: Record<string, string[]> = {}
    const page = await openIn(lang, width, '/')
    await figuresShown(page, '[data-home="leadership"] .ui-kpi__value')
    seen.home = await zeroMeasures(page)
    // A trend that counted nothing draws no flat zero lines.
    await page.locator('[data-widget="trend"] .ui-chart-card__empty').waitFor()
    await snapshot(page, `empty-home-${lang}-${width}`)

    await page.goto(`${suite.server.url}/reports`)
    await figuresShown(page, '[data-page="reports"][data-section="funnel"] .ui-kpi__value')
    seen['reports/funnel'] = await zeroMeasures(page)
    await snapshot(page, `empty-reports-funnel-${lang}-${width}`)
    for (const section of ['sources', 'team', 'forecast', 'activity']) {
      const tab = page.locator(`.ui-header__tab[href^="/reports/${section}"]`)
      await tab.scrollIntoViewIfNeeded()
      await tab.click()
      await figuresShown(page, `[data-page="reports"][data-section="${section}"]`)
      seen[`reports/${section}`] = await zeroMeasures(page)
      // A chart of nobody's leads or enrolments says there is nothing, in the same words on every tab.
      if (section === 'sources' || section === 'team')
        expect(await page.locator('main .ui-chart-card', { hasText: NO_DATA[lang] }).count(), section).toBeGreaterThan(0)
      await snapshot(page, `empty-reports-${section}-${lang}-${width}`)
    }

    await page.goto(`${suite.server.url}/team`)
    await figuresShown(page, '[data-team-summary] [data-ungraded]')
    seen.team = await zeroMeasures(page)
    await snapshot(page, `empty-team-${lang}-${width}`)
    await page.goto(`${suite.server.url}/team/${me.id}`)
    await figuresShown(page, '[data-card-summary] [data-ungraded]')
    seen.card = await zeroMeasures(page)
    // No call, so no time on the phone: "—", not "0m" or "0 daq".
    expect((await page.textContent('[data-figure="talk"] dd'))?.trim()).toBe('—')
    await snapshot(page, `empty-card-${lang}-${width}`)

    expect(seen).toEqual({
      home: [],
      'reports/funnel': [],
      'reports/sources': [],
      'reports/team': [],
      'reports/forecast': [],
      'reports/activity': [],
      team: [],
      card: [],
    })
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

describe('an agent with nothing graded but follow-ups overdue', () => {
  const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ width, lang })))
  let agentToken = ''

  beforeAll(async () => {
    agentToken = await suite.desk.tokenOf(suite.account('agent').username)
    const day = 24 * 60 * 60 * 1000
    for (const daysAgo of [1, 2, 3])
      await suite.desk.ask(
        'tasks.create',
        { task: { title: `Ring back, promised ${daysAgo} days ago`, due_at: new Date(Date.now() - daysAgo * day).toISOString(), kind: 'call' } },
        agentToken,
      )
  })

  it.each(cases)('finds the overdue work on their own card, opened from the menu, at $width px in $lang', async ({ width, lang }) => {
    const page = await openIn(lang, width, '/', agentToken)
    if (width < 640) {
      await page.locator('[data-tab-more]').click()
      await page.locator('[data-nav-sheet] [data-nav-key="team"]').click()
    } else {
      await page.locator('[data-side-nav] [data-nav-key="team"]').click()
    }
    await page.waitForSelector('[data-card-summary] [data-ungraded]')
    // Still nothing graded, but the card says what was left undone instead of that there is nothing to look at.
    expect((await page.textContent('[data-card-grade]'))?.trim()).toBe(NOT_GRADED[lang])
    // The three promised calls, and any the desk's own automations set the agent since.
    const overdue = Number((await page.textContent('[data-figure="overdue"] dd'))?.trim())
    expect(overdue).toBeGreaterThanOrEqual(3)
    const summary = (await page.textContent('[data-card-summary] .card__summary'))?.trim()
    expect(summary).toMatch(new RegExp(` has no calls, messages or leads in the last 30 days to grade, but ${overdue} follow-ups are overdue\\.$`))
    expect(await page.locator('[data-card-improvements] li').allTextContents()).toEqual([`${overdue} follow-ups are overdue`])
    expect(await page.locator('[data-card-coaching] li strong').allTextContents()).toEqual(['Clear the overdue follow-ups'])
    await page.locator('[data-card-coaching]').scrollIntoViewIfNeeded()
    await waitForSteadyLayout(page)
    await snapshot(page, `card-overdue-${lang}-${width}`)
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width)
    await closeIn(page)
  })
})

const ANSWERED: Record<Language, string> = { en: 'Answered', ru: 'Дозвонились', uz: 'Javob berildi' }
const TALK: Record<Language, string> = { en: 'Talk time', ru: 'Время разговоров', uz: 'Suhbat vaqti' }

describe('a calling day without a call', () => {
  const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ lang, width })))

  it.each(cases)('measures no talk time beside no answered share ($lang, $width px)', async ({ lang, width }) => {
    const page = await openIn(lang, width, '/calls')
    const value = async (label: string) => {
      const card = page.locator('[data-calls-page] .ui-kpi').filter({ has: page.locator('.ui-kpi__label', { hasText: label }) })
      await card.locator('.ui-kpi__value').waitFor()
      return { text: (await card.locator('.ui-kpi__value').textContent())?.trim(), box: await card.boundingBox() }
    }
    await page.waitForFunction(() => !document.querySelector('[data-calls-page] .ui-kpi-strip .ui-skeleton'))
    const answered = await value(ANSWERED[lang])
    const talk = await value(TALK[lang])
    expect(answered.text).toBe('—')
    expect(talk.text).toBe('—')
    expect(talk.box && onScreen(talk.box, width)).toBe(true)
    await snapshot(page, `calls-empty-day-${lang}-${width}`)
    await closeIn(page)
  })
})
