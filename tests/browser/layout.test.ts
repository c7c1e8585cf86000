import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
import { boxOf, clippedTexts, cutTexts, onScreen, overflow, sidewaysScrollers, snapshot, textContrasts } from './measure'

// How the busiest pages sit on a phone (390 px) and in the desk's window
// (1480 px), measured as a person would see them: nothing sticks out past the
// screen's edge, nothing that should be read is cut short, and rows that are
// meant to share a line do.

const suite = sampleSuiteForFlows([])
const tokens: Record<'admin' | 'agent', string> = { admin: '', agent: '' }
let callLeadId = 0

beforeAll(async () => {
  // Without an engine this fails every check below, as in the other files.
  const agent = suite.account('agent')
  const login = await suite.desk.ask<{ token: string; user: { id: number } }>(
    'auth.login',
    { username: agent.username, password: agent.password },
    '',
  )
  tokens.agent = login.token
  tokens.admin = await suite.desk.tokenOf(suite.account('admin').username)
  const created = await suite.desk.ask<{ lead: { id: number } }>(
    'leads.create',
    { lead: { full_name: 'Gulnora Abdurakhmonova-Saidova', phone: '+998901234567', owner_id: login.user.id } },
    tokens.agent,
  )
  callLeadId = created.lead.id
})

interface Place {
  name: string
  role: 'admin' | 'agent'
  address: () => string
  /** Shown once the page has drawn its content. */
  ready: string
}

const places: Place[] = [
  { name: 'home as director', role: 'admin', address: () => '/', ready: '[data-home="leadership"] [data-widget="sources"] [data-source-row]' },
  { name: 'home as manager', role: 'agent', address: () => '/', ready: '[data-home="agent"] .ui-kpi-strip .ui-kpi__value' },
  { name: 'live call', role: 'agent', address: () => `/calls/live/${callLeadId}`, ready: '[data-call-live][data-state="live"] [data-live-clock]' },
  {
    name: 'templates',
    role: 'admin',
    address: () => '/library/templates',
    ready: '[data-page="library"] [data-template-card], [data-page="library"] .ui-empty',
  },
  { name: 'leads table', role: 'admin', address: () => '/leads', ready: '[data-leads-page] tr[data-row]' },
  { name: 'call history', role: 'admin', address: () => '/calls/history', ready: '[data-call-history] tr[data-row]' },
  { name: 'sources report', role: 'admin', address: () => '/reports/sources', ready: '[data-report-section="sources"] tbody tr' },
]

async function open(place: Place, width: number, query = ''): Promise<Page> {
  const page = await suite.open(tokens[place.role], '/')
  await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
  await page.goto(`${suite.server.url}${place.address()}${query}`)
  await page.waitForSelector(place.ready)
  await waitForSteadyLayout(page)
  return page
}

const place = (name: string): Place => places.find((entry) => entry.name === name)!

/** The rows the KPI strip's cards sit on: the distinct tops, and how many cards each row holds. */
async function kpiRows(page: Page, home: string): Promise<number[]> {
  const tops = await page.$$eval(`[data-home="${home}"] .ui-kpi-strip__grid > *`, (cards) =>
    cards.map((card) => Math.round(card.getBoundingClientRect().top)),
  )
  const rows = new Map<number, number>()
  for (const top of tops) rows.set(top, (rows.get(top) ?? 0) + 1)
  return [...rows.values()]
}

describe('the pages’ layout', () => {
  describe.each([390, 1480])('at %i px', (width) => {
    it.each(places)('$name fits the screen', async (entry) => {
      const page = await open(entry, width)
      expect(await overflow(page)).toEqual({ page: 0, beyond: [] })
      await page.close()
    })
  })

  it.each([
    ['home as manager', 1480, 'agent', [5]],
    ['home as manager', 1100, 'agent', [3, 2]],
    ['home as director', 1480, 'leadership', [3, 3]],
    ['home as director', 390, 'leadership', [2, 2, 2]],
  ] as const)('lays the KPI cards of the %s out in rows at %s px', async (name, width, home, rows) => {
    const page = await open(place(name), width)
    expect(await kpiRows(page, home)).toEqual(rows)
    await page.close()
  })

  it.each([
    ['leads table', 1480],
    ['call history', 1480],
    ['sources report', 1480],
    ['home as manager', 390],
    ['home as director', 390],
  ] as const)('shows the whole %s at %s px without a sideways scroll', async (name, width) => {
    const page = await open(place(name), width)
    expect(await sidewaysScrollers(page)).toEqual([])
    await page.close()
  })

  it.each(['en', 'ru', 'uz'])('reads the leads filters and the history’s names and phones whole at 1480 px in %s', async (lang) => {
    const leads = await open(place('leads table'), 1480, `?lang=${lang}`)
    expect(await cutTexts(leads, '[data-register-toolbar] .ui-picker *')).toEqual([])
    await leads.close()
    const history = await open(place('call history'), 1480, `?lang=${lang}`)
    expect(await cutTexts(history, '[data-call-history] tbody td:first-child *')).toEqual([])
    await history.close()
  })

  it('draws the home’s source bars in proportion to their leads', async () => {
    const page = await open(place('home as director'), 1480)
    const bars = await page.$$eval('[data-widget="sources"] [data-source-row]', (rows) =>
      rows.map((row) => ({
        leads: Number(row.querySelector('.bar-cell')?.textContent?.replace(/\D/g, '')),
        width: row.querySelector('[data-source-bar]')!.getBoundingClientRect().width,
      })),
    )
    expect(bars.length).toBeGreaterThan(1)
    const largest = bars[0]!
    for (const bar of bars) expect(bar.width / largest.width).toBeCloseTo(Math.max(0.03, bar.leads / largest.leads), 1)
    await page.close()
  })

  it.each(['en', 'ru', 'uz'])('keeps the sidebar’s search on one line, read whole, in %s', async (lang) => {
    const page = await open(place('leads table'), 1480, `?lang=${lang}`)
    // The live call folds the sidebar away on narrower windows; open it again as a person would.
    if (!(await page.$('.side-nav__search-text'))) await page.click('[data-nav-collapse]')
    await page.waitForFunction(() => {
      const nav = document.querySelector('[data-side-nav]')
      return nav !== null && nav.getBoundingClientRect().width === parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--nav-w'))
    })
    const line = await page.$eval('.side-nav__search-text', (text) => ({
      height: text.getBoundingClientRect().height,
      lineHeight: parseFloat(getComputedStyle(text).lineHeight) || 20,
      width: text.scrollWidth,
      room: text.clientWidth,
    }))
    expect(line.height).toBeLessThan(line.lineHeight * 1.5)
    expect(line.width).toBeLessThanOrEqual(line.room + 1)
    await page.close()
  })

  it.each(['light', 'dark'])('writes the live call’s number in the theme’s link colour, not the browser’s blue, in %s', async (theme) => {
    const page = await open(place('live call'), 1480, `?theme=${theme}`)
    const colours = await page.$eval('[data-live-header] a[href^="tel:"]', (link) => {
      const probe = document.createElement('span')
      probe.style.color = 'var(--c-primary)'
      document.body.append(probe)
      const wanted = getComputedStyle(probe).color
      probe.remove()
      return { link: getComputedStyle(link).color, wanted }
    })
    expect(colours.link).toBe(colours.wanted)
    await page.close()
  })
})

describe('labels read whole in every language', () => {
  // Each page with the labels that once were cut short or spilled out of their chip.
  const labelled = [
    { role: 'agent', address: '/', ready: '[data-home="agent"] .widget__title-text', labels: '.widget__title-text' },
    { role: 'admin', address: '/calls/history', ready: '[data-call-history] [data-outcome-pill]', labels: '[data-outcome-pill] .ui-pill__label' },
    { role: 'admin', address: '/leads', ready: '[data-leads-page] tr[data-row]', labels: 'td .ui-pill__label' },
    {
      role: 'admin',
      address: '/reports/funnel',
      ready: '[data-report-section="funnel"] .ui-delta',
      labels: '.ui-kpi .ui-delta__pill, .ui-chart-card__title > span, .ui-chart-card__subtitle',
    },
    {
      role: 'admin',
      address: '/reports/sources',
      ready: '[data-report-section="sources"] .ui-kpi__value',
      labels: '.ui-kpi__value, .ui-chart-card__subtitle',
    },
  ] as const
  describe.each([390, 1480])('at %i px', (width) => {
    it.each(['en', 'ru', 'uz'])('in %s', async (lang) => {
      for (const { role, address, ready, labels } of labelled) {
        const page = await suite.open(tokens[role], '/')
        await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
        await page.goto(`${suite.server.url}${address}?lang=${lang}`)
        await page.waitForSelector(ready)
        await waitForSteadyLayout(page)
        expect(await page.locator(labels).count(), address).toBeGreaterThan(0)
        expect(await clippedTexts(page, labels), address).toEqual([])
        await page.close()
      }
    })
  })
})

describe('small texts against their background', () => {
  const readable = [
    { name: 'pipeline', address: '/pipeline', texts: '[data-kind="lost"] :is(.pipeline-card__sub, .pipeline-card__reason, [data-stage-time])' },
    { name: 'team', address: '/team', texts: '[data-page="team"] [data-grade-badge] > *' },
  ]
  describe.each(['light', 'dark'])('in the %s theme', (theme) => {
    it.each(readable)('reads at 4.5:1 or more on the $name page', async ({ address, texts }) => {
      const page = await suite.open(tokens.admin, `${address}?theme=${theme}`)
      await page.setViewportSize({ width: 1480, height: 920 })
      await page.locator(texts).first().waitFor()
      await waitForSteadyLayout(page)
      const measured = await textContrasts(page, texts)
      expect(measured.length).toBeGreaterThan(1)
      expect(measured.filter((entry) => entry.ratio < 4.5)).toEqual([])
      await page.close()
    })
  })
})

describe('the live call on a phone', () => {
  it('keeps the header, the script picker and the clock within the screen', async () => {
    const page = await open(place('live call'), 390)
    const screen = 390
    const picker = await page.locator('[data-live-header] [data-live-script]').boundingBox()
    expect(picker?.width ?? 0).toBeGreaterThanOrEqual(160)
    for (const selector of ['[data-live-header]', '[data-live-clock]', '[data-live-name]', '[data-live-header] [data-live-script]']) {
      const box = await page.locator(selector).boundingBox()
      expect(box, selector).not.toBeNull()
      expect(box!.x, selector).toBeGreaterThanOrEqual(0)
      expect(box!.x + box!.width, selector).toBeLessThanOrEqual(screen)
    }
    await page.close()
  })
})

describe('names cut short on the lists', () => {
  const lists = [
    { role: 'admin', address: '/leads', ready: '[data-leads-page] tr[data-row] .lead-cell__name' },
    { role: 'admin', address: '/calls/history', ready: '[data-call-history] tr[data-row] .lead-cell__name' },
  ] as const
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  // A name that does not fit keeps its whole text as its title, for whoever cannot read it in the row.
  it.each(cases)('carry their whole text at $width px in $lang', async ({ width, lang }) => {
    for (const { role, address, ready } of lists) {
      const page = await suite.open(tokens[role], '/')
      await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
      await page.goto(`${suite.server.url}${address}?lang=${lang}`)
      await page.waitForSelector(ready)
      await waitForSteadyLayout(page)
      const untitled = await page.$$eval('.lead-cell__name, .lead-cell__sub', (names) =>
        names
          .filter((name) => name.scrollWidth > name.clientWidth + 1 && name.getAttribute('title') !== name.textContent?.trim())
          .map((name) => name.textContent?.trim()),
      )
      expect(untitled, address).toEqual([])
      await page.close()
    }
  })
})

describe('the live call’s say button', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  // A phone has no space bar to press: the key cap shows only where there is one.
  it.each(cases)('shows its key cap only on a wide screen at $width px in $lang', async ({ width, lang }) => {
    const page = await open(place('live call'), width, `?lang=${lang}`)
    const say = page.locator('[data-live-say]')
    await say.waitFor()
    expect(await say.locator('.ui-kbd').isVisible()).toBe(width >= 768)
    expect(onScreen(await boxOf(say), width)).toBe(true)
    await page.close()
  })
})

describe('KPI hints', () => {
  const strips = [
    { name: 'today', role: 'agent', address: '/', ready: '[data-home="agent"] .ui-kpi__hint' },
    { name: 'pipeline', role: 'admin', address: '/pipeline', ready: '.ui-kpi__hint' },
    { name: 'funnel', role: 'admin', address: '/reports/funnel', ready: '[data-report-section="funnel"] .ui-kpi__hint' },
    { name: 'sources', role: 'admin', address: '/reports/sources', ready: '[data-report-section="sources"] .ui-kpi__hint' },
  ] as const
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  it.each(cases)('read whole at $width px in $lang', async ({ width, lang }) => {
    for (const { name, role, address, ready } of strips) {
      const page = await suite.open(tokens[role], '/')
      await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
      await page.goto(`${suite.server.url}${address}?lang=${lang}`)
      await page.waitForSelector(ready)
      await waitForSteadyLayout(page)
      await page.locator('.ui-kpi__hint').first().scrollIntoViewIfNeeded()
      await snapshot(page, `kpi-hints-${name}-${width}-${lang}`)
      const cut = await page.$$eval('.ui-kpi__hint', (hints) =>
        hints.filter((hint) => hint.scrollHeight > hint.clientHeight + 1).map((hint) => hint.textContent?.trim()),
      )
      expect(cut, address).toEqual([])
      await page.close()
    }
  })
})

describe('the course legend of the sources report', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  it.each(cases)('reads every course name whole at $width px in $lang', async ({ width, lang }) => {
    const page = await open(place('sources report'), width, `?lang=${lang}`)
    const names = '[data-donut-slice] .donut__name'
    await page.locator(names).first().waitFor()
    await waitForSteadyLayout(page)
    await page.locator(names).first().scrollIntoViewIfNeeded()
    await snapshot(page, `sources-legend-${width}-${lang}`)
    expect(await page.locator(names).count()).toBeGreaterThan(1)
    expect(await clippedTexts(page, names)).toEqual([])
    for (const name of await page.locator(names).all()) expect(onScreen(await boxOf(name), width)).toBe(true)
    // The same names in the table beside the ring read whole too.
    const rows = '[data-report-section="sources"] [data-course-name]'
    await page.locator(rows).first().scrollIntoViewIfNeeded()
    await snapshot(page, `sources-courses-${width}-${lang}`)
    expect(await page.locator(rows).count()).toBeGreaterThan(1)
    expect(await clippedTexts(page, rows)).toEqual([])
    await page.close()
  })
})
