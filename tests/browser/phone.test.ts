import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startCentreSuite, type CentreSuite } from './fakeCentre'
import { sampleSuiteForFlows } from './harness'
import { boxOf, cutTexts, onScreen, overflow, overlaps, settled, sidewaysScrollers, snapshot, wrappedTexts, type Box } from './measure'

// The busiest places as a person sees them on a phone (390 px) and in the
// desk's window (1480 px), in every language: the call queue's rows, the top
// bar of a linked desk, the composer, the Inbox and LumoAI, the small pieces
// (delta chips, tab names, the Settings rail, toasts) and the call review's
// drawer. Each is measured by its boxes on the screen.

const cases = ['en', 'ru', 'uz'].flatMap((lang) => [390, 1480].map((width) => [lang, width] as const))

async function show(open: (address: string) => Promise<Page>, base: string, address: string, lang: string, width: number, ready: string) {
  const page = await open('/')
  await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
  await page.goto(`${base}${address}${address.includes('?') ? '&' : '?'}lang=${lang}`)
  await page.waitForSelector(ready)
  await settled(page)
  return page
}

/** Where the screen's readable part ends: above a phone's tab bar, else the window's bottom. */
async function screenBottom(page: Page): Promise<number> {
  const bar = page.locator('[data-tab-bar]')
  if ((await bar.count()) > 0 && (await bar.isVisible())) return (await boxOf(bar)).y
  return page.viewportSize()?.height ?? 0
}

function below(later: Box, earlier: Box): boolean {
  return later.y >= earlier.y + earlier.height / 2 || later.x >= earlier.x + earlier.width
}

describe('on the sample centre', () => {
  const suite = sampleSuiteForFlows(['admin', 'agent'])
  const { tokens } = suite
  let agentId = 0
  let conversationLead = 0

  beforeAll(async () => {
    agentId = (await suite.desk.ask<{ id: number }>('auth.me', {}, tokens.agent)).id
    const conversations = await suite.desk.ask<{ lead_id: number }[]>('messages.conversations', {}, tokens.admin)
    conversationLead = conversations[0]?.lead_id ?? 0
    if (!conversationLead) throw new Error('the sample has no conversations')
  })

  const showAs = (role: 'admin' | 'agent', address: string, lang: string, width: number, ready: string) =>
    show((at) => suite.open(tokens[role], at), suite.server.url, address, lang, width, ready)

  it.each(cases)('shows each queued call whole — who, then their phone, the reason and the button — in %s at %i px', async (lang, width) => {
    const page = await showAs('agent', '/calls', lang, width, '[data-queue-item] [data-queue-call]')
    expect(await overflow(page)).toEqual({ page: 0, beyond: [] })
    const rows = page.locator('[data-queue-item]')
    expect(await rows.count()).toBeGreaterThan(2)
    for (let i = 0; i < 3; i++) {
      const row = rows.nth(i)
      const avatar = await boxOf(row.locator('.ui-avatar'))
      const name = await boxOf(row.locator('.lead-cell__name'))
      const phone = await boxOf(row.locator('a[href^="tel:"]'))
      const reason = await boxOf(row.locator('[data-queue-reason]'))
      const call = await boxOf(row.locator('[data-queue-call]'))
      for (const box of [avatar, name, phone, reason, call]) expect(onScreen(box, width)).toBe(true)
      expect(below(phone, name)).toBe(true)
      for (const other of [avatar, name, phone, call]) expect(overlaps(reason, other)).toBe(false)
      expect(overlaps(call, name) || overlaps(call, phone)).toBe(false)
    }
    expect(await cutTexts(page, '[data-queue-item] .lead-cell__name, [data-queue-item] [data-queue-reason] .ui-pill__label')).toEqual([])
    await page.close()
  })

  it.each(cases)('reads the draft’s purpose and tone whole in the composer in %s at %i px', async (lang, width) => {
    const page = await showAs('admin', `/inbox?conversation=${conversationLead}`, lang, width, '[data-inbox-write]')
    await page.click('[data-inbox-write]')
    await page.waitForSelector('[data-composer-draft] .ui-picker-trigger__text')
    await settled(page)
    const pickers = page.locator('[data-composer-draft] .ui-picker')
    expect(await pickers.count()).toBe(2)
    for (let i = 0; i < 2; i++) expect(onScreen(await boxOf(pickers.nth(i)), width)).toBe(true)
    expect(onScreen(await boxOf(page.locator('[data-composer-draft-button]')), width)).toBe(true)
    expect(await cutTexts(page, '[data-composer-draft] .ui-picker-trigger__text')).toEqual([])
    await page.close()
  })

  it.each(cases)('keeps the news above the composer’s message box, not over it, in %s at %i px', async (lang, width) => {
    const page = await showAs('admin', `/inbox?conversation=${conversationLead}`, lang, width, '[data-inbox-write]')
    await page.click('[data-inbox-write]')
    await page.waitForSelector('[data-composer] textarea')
    await settled(page)
    // Two new leads at once, as the sample's day brings them.
    for (let i = 0; i < 2; i++) await suite.desk.ask('demo.pulse', { kind: 'lead' }, tokens.admin)
    await page.waitForFunction(() => document.querySelectorAll('[data-toast-id]').length >= 2)
    await settled(page)
    const typed = [await boxOf(page.locator('[data-composer] textarea')), await boxOf(page.locator('[data-composer-send]'))]
    const toasts = page.locator('[data-toast-id]')
    for (let i = 0; i < (await toasts.count()); i++) {
      const toast = await boxOf(toasts.nth(i))
      for (const box of typed) expect(overlaps(toast, box)).toBe(false)
    }
    await page.close()
  })

  it.each(cases)('opens a conversation where a person reads it, with the way back to the list, in %s at %i px', async (lang, width) => {
    const page = await showAs('admin', '/inbox', lang, width, '[data-conversation]')
    await page.locator('[data-conversation]').first().click()
    await page.waitForSelector('[data-inbox-thread] [data-message]')
    await settled(page)
    const bottom = await screenBottom(page)
    const newest = await boxOf(page.locator('[data-inbox-thread] [data-message]').last())
    expect(newest.y + 40).toBeLessThan(bottom)
    expect(await cutTexts(page, '[data-inbox-thread] h2')).toEqual([])
    expect(await overflow(page)).toEqual({ page: 0, beyond: [] })
    if (width < 768) {
      // Like every messenger: the thread replaces the list, and goes back to it.
      expect(await page.locator('[data-conversation]').first().isVisible()).toBe(false)
      await page.click('[data-inbox-back]')
      await page.waitForSelector('[data-conversation]', { state: 'visible' })
      expect(await page.locator('[data-inbox-thread]').isVisible()).toBe(false)
    } else {
      const list = await boxOf(page.locator('[data-conversation]').first())
      expect((await boxOf(page.locator('[data-inbox-thread]'))).x).toBeGreaterThanOrEqual(list.x + list.width - 1)
      expect(await page.locator('[data-inbox-back]').isVisible()).toBe(false)
    }
    await page.close()
  })

  it.each(cases)('puts LumoAI’s question box on the first screen, and keeps it there under an answer, in %s at %i px', async (lang, width) => {
    const page = await showAs('admin', '/lumoai', lang, width, '[data-ai-question] textarea, textarea[data-ai-question]')
    await page.waitForSelector('[data-widget="insights"]')
    await settled(page)
    const inReach = async () => {
      const box = await boxOf(page.locator('[data-ai-send]'))
      expect(onScreen(box, width)).toBe(true)
      expect(box.y + box.height).toBeLessThanOrEqual(await screenBottom(page))
    }
    await inReach()
    expect(await overflow(page)).toEqual({ page: 0, beyond: [] })
    // A long answer does not push the box away.
    await page.locator('[data-ai-suggestion="callFirst"]').click()
    await page.waitForSelector('[data-ai-message][data-role="assistant"]', { timeout: 30_000 })
    await settled(page)
    await inReach()
    await page.close()
  })

  it.each(cases)('keeps each change chip on one line on the director’s home in %s at %i px', async (lang, width) => {
    const page = await showAs('admin', '/', lang, width, '[data-home="leadership"] .ui-kpi-strip .ui-delta')
    expect(await page.locator('.ui-delta__pill').count()).toBeGreaterThan(3)
    expect(await wrappedTexts(page, '.ui-delta__pill')).toEqual([])
    expect(await cutTexts(page, '.ui-delta__pill')).toEqual([])
    await page.close()
  })

  it.each(cases)('names every page of the navigation whole, on one line, in %s at %i px', async (lang, width) => {
    for (const role of ['admin', 'agent'] as const) {
      const page = await showAs(role, '/leads', lang, width, '[data-leads-page]')
      const titles = width < 768 ? '[data-tab-bar] .tab__title' : '[data-side-nav] .nav-row__title'
      expect(await page.locator(titles).count()).toBeGreaterThan(4)
      expect(await wrappedTexts(page, titles)).toEqual([])
      expect(await cutTexts(page, titles)).toEqual([])
      await page.close()
    }
  })

  it.each(cases)('shows every section of Settings, and the pipeline’s stages, within the screen in %s at %i px', async (lang, width) => {
    const page = await showAs('admin', '/settings/pipeline', lang, width, '[data-stage]')
    const links = page.locator('[data-settings-link]')
    expect(await links.count()).toBeGreaterThan(4)
    for (let i = 0; i < (await links.count()); i++) expect(onScreen(await boxOf(links.nth(i)), width)).toBe(true)
    expect(await cutTexts(page, '[data-settings-link]')).toEqual([])
    expect(await sidewaysScrollers(page)).toEqual([])
    expect(await overflow(page)).toEqual({ page: 0, beyond: [] })
    await page.close()
  })

  const catalogSections = [
    { section: 'team', row: '[data-person]', add: '[data-person-add]' },
    { section: 'sources', row: '[data-catalog-row]', add: '[data-source-add]' },
    { section: 'courses', row: '[data-catalog-row]', add: '[data-course-add]' },
  ] as const
  it.each(cases)(
    'keeps Team accounts, Lead sources and Courses, their add buttons and every row’s buttons on the screen in %s at %i px',
    async (lang, width) => {
      for (const place of catalogSections) {
        const page = await showAs('admin', `/settings/${place.section}`, lang, width, place.row)
        const links = page.locator('[data-settings-link]')
        for (let i = 0; i < (await links.count()); i++) expect(onScreen(await boxOf(links.nth(i)), width)).toBe(true)
        expect(onScreen(await boxOf(page.locator(place.add)), width)).toBe(true)
        const buttons = page.locator(`${place.row} button`)
        expect(await buttons.count()).toBeGreaterThan(1)
        for (let i = 0; i < (await buttons.count()); i++)
          expect(onScreen(await boxOf(buttons.nth(i)), width), `${place.section} button ${i}`).toBe(true)
        expect(await sidewaysScrollers(page)).toEqual([])
        expect(await overflow(page)).toEqual({ page: 0, beyond: [] })
        await snapshot(page, `settings-${place.section}-${lang}-${width}`)
        await page.close()
      }
    },
  )

  it.each(cases)('draws the call review with the same margins from Team, My coach and the history in %s at %i px', async (lang, width) => {
    const places = [
      { role: 'admin', address: `/team/${agentId}`, open: '[data-card-call]' },
      { role: 'agent', address: `/team/${agentId}`, open: '[data-card-call]' },
      { role: 'admin', address: '/calls/history', open: '[data-call-history] tr[data-row]:has([data-grade-badge]) td:nth-child(2)' },
    ] as const
    const margins: number[][] = []
    for (const place of places) {
      const page = await showAs(place.role, place.address, lang, width, place.open)
      await page.locator(place.open).first().click()
      await page.waitForSelector('[role="dialog"] [data-call-review] [data-grade]')
      await settled(page)
      const panel = await boxOf(page.locator('[role="dialog"]').last())
      const review = await boxOf(page.locator('[role="dialog"] [data-call-review]'))
      const grade = await boxOf(page.locator('[role="dialog"] [data-call-review] [data-grade]').first())
      const sides = [review.x - panel.x, panel.x + panel.width - (review.x + review.width)]
      for (const side of sides) expect(side).toBeGreaterThanOrEqual(16)
      expect(grade.x - panel.x).toBeGreaterThanOrEqual(16)
      expect(onScreen(review, width)).toBe(true)
      margins.push(sides.map(Math.round))
      await page.close()
    }
    expect(margins[1]).toEqual(margins[0])
    expect(margins[2]).toEqual(margins[0])
  })
})

describe('the top bar of a linked desk', () => {
  let suite: CentreSuite
  let token = ''
  const SYNCED: Record<string, string> = { en: 'Synced', ru: 'Синхронизировано', uz: 'Sinxronlangan' }

  beforeAll(async () => {
    suite = await startCentreSuite()
    token = await suite.linkAsDirector()
  })

  afterAll(async () => {
    await suite?.stop()
  })

  it.each(cases)('fits the sync state beside the account and the search in %s at %i px', async (lang, width) => {
    const page = await show((at) => suite.open(token, at), suite.server.url, '/leads', lang, width, '[data-top-bar]')
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]', { timeout: 20_000 })
    await settled(page)
    expect(await overflow(page, '[data-top-bar] *')).toEqual({ page: 0, beyond: [] })
    const boxes: Box[] = []
    for (const part of ['[data-brand-mark]', '[data-top-search]', '[data-new-lead]', '[data-sync-indicator]', '[data-bell]', '[data-account]']) {
      const found = page.locator(`[data-top-bar] ${part}`)
      if ((await found.count()) === 0) continue
      const box = await boxOf(found.first())
      expect(onScreen(box, width), part).toBe(true)
      for (const other of boxes) expect(overlaps(box, other), part).toBe(false)
      boxes.push(box)
    }
    expect(boxes.length).toBeGreaterThanOrEqual(4)
    // The state's words: in the bar where there is room, in its panel on a phone.
    const indicator = page.locator('[data-sync-indicator]')
    if (width < 768) {
      await indicator.click()
      await page.waitForSelector('[data-sync-panel]')
      expect(await page.textContent('[data-sync-panel]')).toContain(SYNCED[lang])
    } else {
      expect(await indicator.textContent()).toContain(SYNCED[lang])
    }
    await page.close()
  })
})
