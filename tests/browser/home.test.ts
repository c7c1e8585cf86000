import { isDeepStrictEqual } from 'node:util'
import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { PAGE_BRIDGE, requireOperations, sampleSuiteForFlows, waitForSteadyLayout, type SampleAccount } from './harness'

// The home page for an agent and for the leadership, and the reports page's
// tabs over one cached overview.

const suite = sampleSuiteForFlows([])
let adminAccount: SampleAccount
let agentAccount: SampleAccount

beforeAll(async () => {
  adminAccount = suite.account('admin')
  agentAccount = suite.account('agent')
  // Asked as someone signed in: without a session every operation is refused the same way.
  const token = await suite.desk.tokenOf(adminAccount.username)
  await requireOperations(suite.engine, ['reports.today', 'reports.overview', 'ai.insights'], token)
})

/** The greeting the centre's clock (UTC+5) calls for now. */
function expectedGreeting(name: string): string {
  const hour = (new Date().getUTCHours() + 5) % 24
  if (hour >= 5 && hour <= 11) return `Good morning, ${name}`
  if (hour >= 12 && hour <= 16) return `Good afternoon, ${name}`
  if (hour >= 17 && hour <= 22) return `Good evening, ${name}`
  return `Working late, ${name}`
}

/** The `days` of every reports.overview the page asks the engine for. */
function overviewRequests(page: Page): number[] {
  const days: number[] = []
  page.on('request', (request) => {
    if (request.url() !== PAGE_BRIDGE) return
    const body = JSON.parse(request.postData() ?? '{}') as { op?: string; args?: { days?: number } }
    if (body.op === 'reports.overview') days.push(body.args?.days ?? -1)
  })
  return days
}

/**
 * The periods in the order the page asked for them, each once however often
 * in a row: the desk's own activity (an automation's run, a new lead) makes the
 * page read the overview of the same period again.
 */
const periodsAsked = (days: readonly number[]) => days.filter((day, i) => day !== days[i - 1])

const heading = (page: Page) => page.$eval('h1', (h1) => h1.textContent?.trim())

interface InsightCard {
  id: string
  title: string
  action: { route: string } | null
}

/** The cards of every ai.insights answer the page gets from the engine, in the order they come. */
function insightAnswers(page: Page): Promise<InsightCard[]>[] {
  const answers: Promise<InsightCard[]>[] = []
  page.on('response', (response) => {
    if (response.url() !== PAGE_BRIDGE) return
    const body = JSON.parse(response.request().postData() ?? '{}') as { op?: string }
    if (body.op !== 'ai.insights') return
    answers.push(response.json().then((reply: { data?: InsightCard[] }) => reply.data ?? []))
  })
  return answers
}

/** Each insight card on the page as its id and title, top to bottom. */
const shownInsights = (page: Page) =>
  page.$$eval('[data-widget="insights"] [data-insight]', (items) =>
    items.map((item) => [item.getAttribute('data-insight'), item.querySelector('strong')?.textContent?.trim()]),
  )

describe('the home page against the engine', () => {
  it('greets an agent by the centre’s hour and shows their day', async () => {
    const token = await suite.desk.tokenOf(agentAccount.username)
    const page = await suite.open(token, '/')
    await page.waitForSelector('[data-home="agent"]')
    expect(await heading(page)).toBe(expectedGreeting(agentAccount.full_name.split(' ')[0]!))
    await page.waitForSelector('[data-goals] [data-goal-of]')
    const day = await suite.desk.ask<{ stats: { calls_today: number; call_goal: number }; queue: unknown[] }>('reports.today', {}, token)
    expect(await page.textContent('[data-goal="calls"] [data-goal-of]')).toBe(`${day.stats.calls_today} of ${day.stats.call_goal}`)
    const queue = await page.$$('[data-queue-row]')
    expect(queue.length).toBe(Math.min(6, day.queue.length))
    expect(queue.length).toBeLessThanOrEqual(6)
    const startDisabled = await page.$eval('[data-start-calling]', (button) => (button as HTMLButtonElement).disabled)
    expect(startDisabled).toBe(queue.length === 0)
    await page.close()
  })

  it('says whose each of an agent’s figures is, so that no two read as a contradiction', async () => {
    const token = await suite.desk.tokenOf(agentAccount.username)
    const page = await suite.open(token, '/')
    await page.waitForSelector('[data-home="agent"] .ui-kpi__hint')
    const hints = await page.$$eval('[data-home="agent"] .ui-kpi__hint', (spans) => spans.map((span) => span.textContent?.trim() ?? ''))
    expect(hints).toHaveLength(5)
    for (const hint of hints) expect(hint).toMatch(/\byour/)
    // The new-leads card also lists the leads nobody owns yet; the insight cards look at the whole desk.
    expect(await page.textContent('[data-widget="fresh"] .widget__subtitle')).toBe('Yours and unassigned, not called yet')
    expect(await page.textContent('[data-widget="insights"] h2')).toBe('What needs the whole desk')
    await page.waitForFunction(() => (document.querySelector('[data-home="agent"] .ui-header__description')?.textContent ?? '').includes(' · '))
    const subtitle = (await page.textContent('[data-home="agent"] .ui-header__description')) ?? ''
    expect(subtitle).toMatch(/(in your call queue|nobody in your call queue)/)
    expect(subtitle).toMatch(/(of your follow-ups due today or overdue|none of your follow-ups due)/)

    const badges = await suite.desk.ask<{ badges: { tasks: number } }>('events.since', { seq: -1 }, token)
    if (badges.badges.tasks > 0) {
      const badge = page.locator('[data-side-nav] [data-nav-key="tasks"] [data-nav-badge]')
      expect(await badge.getAttribute('title')).toBe(`${badges.badges.tasks} of your follow-ups due today or overdue`)
    }
    await page.close()
  })

  it('shows the leadership the overview for a period from the address, 30 days for any other value', async () => {
    const token = await suite.desk.tokenOf(adminAccount.username)
    let asked: number[] = []
    const page = await suite.open(token, '/?days=14', (opened) => (asked = overviewRequests(opened)))
    await page.waitForSelector('[data-home="leadership"]')
    expect(await heading(page)).toBe(expectedGreeting(adminAccount.full_name.split(' ')[0]!))
    expect(await page.getAttribute('[data-period]', 'data-period')).toBe('30')
    await page.waitForFunction(() => document.querySelector('[data-widget="funnel"] li, [data-widget="funnel"] .ui-empty'))
    expect(periodsAsked(asked)).toEqual([30])

    await page.click('[data-period] [role="radio"] >> nth=0')
    await page.waitForFunction(() => new URL(location.href).searchParams.get('days') === '7')
    await expect.poll(() => periodsAsked(asked), { timeout: 30_000 }).toEqual([30, 7])
    await page.close()
  })
})

describe('the desk’s insight cards on the home page', () => {
  it('shows an agent the engine’s cards in its order, and a card’s button opens its page', async () => {
    const token = await suite.desk.tokenOf(agentAccount.username)
    let answers: Promise<InsightCard[]>[] = []
    const page = await suite.open(token, '/', (opened) => (answers = insightAnswers(opened)))
    await page.waitForSelector('[data-home="agent"] [data-widget="insights"] [data-insight]')
    // The cards follow the clock (a new lead waits past the target, a
    // follow-up falls due), so the page is held to the answer it was given
    // rather than to one read at another moment; a later answer, after an
    // event, is drawn in its turn.
    const seen = async () => ({
      shown: await shownInsights(page),
      answered: ((await Promise.all(answers)).at(-1) ?? []).map((card) => [card.id, card.title]),
    })
    await expect.poll(seen, { timeout: 30_000 }).toSatisfy(({ shown, answered }) => answered.length > 0 && isDeepStrictEqual(shown, answered))
    const cards = (await Promise.all(answers)).at(-1)!
    expect(cards.length).toBeLessThanOrEqual(7)

    const followed = cards.find((card) => card.action !== null)!
    const button = page.locator(`[data-widget="insights"] [data-insight="${followed.id}"] a`)
    await button.scrollIntoViewIfNeeded()
    const box = await button.boundingBox()
    expect(box!.width).toBeGreaterThan(0)
    await button.click()
    await page.waitForFunction((route) => location.pathname + location.search === route, followed.action!.route)
    await page.close()
  })
})

describe('the reports page against the engine', () => {
  it('shows the home page’s cached overview at once on the funnel tab', async () => {
    const token = await suite.desk.tokenOf(adminAccount.username)
    const page = await suite.open(token, '/')
    await page.waitForSelector('[data-widget="funnel"] [data-stage]')
    await page.click('[data-widget="funnel"] a[href="/reports/funnel"]')
    await page.waitForFunction(() => location.pathname === '/reports/funnel')
    // Drawn from the cache: the funnel's rows are there before any new answer could arrive.
    expect(await page.$('[data-report-section="funnel"] [data-stage]')).not.toBeNull()
    await page.close()
  })

  it('shows the funnel for an unknown section and keeps the period through every tab', async () => {
    const token = await suite.desk.tokenOf(adminAccount.username)
    let asked: number[] = []
    const page = await suite.open(token, '/reports/anything?days=90', (opened) => (asked = overviewRequests(opened)))
    await page.waitForSelector('[data-page="reports"]')
    expect(await page.getAttribute('[data-page="reports"]', 'data-section')).toBe('funnel')
    await page.waitForSelector('[data-report-section="funnel"]')

    for (const section of ['sources', 'team', 'forecast', 'activity']) {
      await page.click(`a[href^="/reports/${section}"]`)
      await page.waitForFunction((name) => document.querySelector('[data-page="reports"]')?.getAttribute('data-section') === name, section)
      expect(new URL(page.url()).searchParams.get('days')).toBe('90')
      // The cached reply is drawn at once, with no loading in between.
      expect(await page.$(`[data-report-section="${section}"]`)).not.toBeNull()
    }
    // Every tab reads the same period; none asks for another.
    expect(asked.length).toBeGreaterThan(0)
    expect(new Set(asked)).toEqual(new Set([90]))
    await page.close()
  })
})

describe('the day’s follow-up cards', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  // A follow-up that fell late earlier today is overdue, and no longer "due today" beside it.
  it.each(cases)('count each follow-up once, adding up to the day’s to-do at $width px in $lang', async ({ width, lang }) => {
    const token = await suite.desk.tokenOf(agentAccount.username)
    const lateToday = new Date(Date.now() - 60_000).toISOString().replace(/\.\d+Z$/, 'Z')
    await suite.desk.ask('tasks.create', { task: { title: `Fell late ${width} ${lang}`, due_at: lateToday, kind: 'call' } }, token)
    const page = await suite.open(token, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    // The figures the page itself was given: the desk's clock may add follow-ups meanwhile.
    const days: { stats: { tasks_overdue: number; tasks_to_do: number } }[] = []
    page.on('response', async (response) => {
      if (!response.request().postData()?.includes('"op":"reports.today"')) return
      const reply = (await response.json()) as { data?: (typeof days)[number] }
      if (reply.data) days.push(reply.data)
    })
    await page.goto(`${suite.server.url}/?lang=${lang}`)
    const values = page.locator('[data-home="agent"] .ui-kpi-strip .ui-kpi__value')
    await page.waitForFunction(() => document.querySelectorAll('[data-home="agent"] .ui-kpi-strip .ui-kpi__value').length === 5)
    await waitForSteadyLayout(page)
    const [due, overdue] = (await values.allTextContents()).map((text) => Number(text.replace(/\D/g, '')))
    const day = days.at(-1)
    expect({ due: due! + overdue!, overdue }).toEqual({ due: day?.stats.tasks_to_do, overdue: day?.stats.tasks_overdue })
    await page.close()
  })
})
