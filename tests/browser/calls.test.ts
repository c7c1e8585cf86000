import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows, type SampleAccount } from './harness'
import { boxOf, overlaps, settled, snapshot } from './measure'

// A manager's calling day against the real engine: a whole call from the queue
// to the history's review drawer, and a call left half-way, which the engine
// must forget.

interface CallRow {
  id: number
  outcome: string | null
  steps_done: string[]
  transcript: { who: string; text: string }[]
  notes: string
}

interface Review {
  score: number
  grade: string
  summary: string
  next_step: string
  source: string
  highlights: string[]
  improvements: string[]
  rubric: { key: string; label: string; score: number; comment: string }[]
}

const suite = sampleSuiteForFlows([])
let agent: SampleAccount
let agentToken: string
let agentId: number

const ok = <T>(op: string, args: Record<string, unknown> = {}) => suite.desk.ask<T>(op, args, agentToken)

async function newLead(fullName: string, phone: string): Promise<number> {
  const created = await ok<{ lead: { id: number } }>('leads.create', { lead: { full_name: fullName, phone, owner_id: agentId } })
  return created.lead.id
}

beforeAll(async () => {
  agent = suite.account('agent')
  const login = await suite.desk.ask<{ token: string; user: { id: number } }>(
    'auth.login',
    { username: agent.username, password: agent.password },
    '',
  )
  agentToken = login.token
  agentId = login.user.id
})

async function signedInPage(address: string): Promise<Page> {
  const page = await suite.signedOut(1440)
  await page.goto(`${suite.server.url}/sign-in`)
  await page.click(`[data-account="${agent.username}"]`)
  await page.waitForSelector('[data-side-nav]')
  await page.goto(`${suite.server.url}${address}`)
  return page
}

/** The id of the call the page opens, read from its own `calls.start` reply. */
function openedCallId(page: Page): Promise<number> {
  return new Promise((resolve) => {
    page.on('response', async (response) => {
      if (response.request().postData()?.includes('"op":"calls.start"')) {
        const reply = (await response.json()) as { data?: { id: number } }
        if (reply.data) resolve(reply.data.id)
      }
    })
  })
}

describe('the calling day against the engine', () => {
  it('walks a whole call from the queue to the history and its review', async () => {
    const leadId = await newLead('Madina Yusupova', '+998901112233')
    const page = await signedInPage('/calls')
    const card = `[data-queue-item][data-lead-id="${leadId}"]`
    await page.waitForSelector(card)
    expect(await page.textContent(`${card} [data-queue-reason]`)).toContain('New lead')

    await page.click(`${card} [data-queue-call]`)
    await page.waitForFunction((id) => location.pathname === `/calls/live/${id}`, leadId)
    await page.waitForSelector('[data-call-live][data-state="live"] [data-step-dot]')
    expect(await page.textContent('[data-live-name]')).toBe('Madina Yusupova')
    const total = (await page.$$('[data-step-dot]')).length
    expect(total).toBeGreaterThan(2)

    // The first step by the space key, the second by its button.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
    await page.keyboard.press('Space')
    await page.waitForFunction((n) => document.querySelector('[data-live-covered]')?.textContent?.includes(`1 of ${n}`), total)
    await page.click('[data-live-say]')
    await page.waitForFunction((n) => document.querySelector('[data-live-covered]')?.textContent?.includes(`2 of ${n}`), total)

    // An objection: the family's words and the answer join the conversation.
    const trigger = (await page.textContent('[data-objection]'))?.trim() ?? ''
    await page.click('[data-objection]')
    await page.click('[data-objection-used]')
    await page.waitForFunction(
      (text) => [...document.querySelectorAll('[data-transcript-line]')].some((line) => line.textContent?.includes(text)),
      trigger,
    )

    await page.click('[data-outcome="callback"]')
    await page.waitForSelector('[data-live-callback]')
    await page.fill('[data-live-notes] textarea, textarea[data-live-notes]', 'Level A2, decides with her husband')
    await page.click('[data-live-end]')
    await page.waitForSelector('[data-after-dialog]')
    // The family answered, so the call was reviewed the moment it ended.
    await page.waitForSelector('text=LumoAI reviewed this call')
    expect(await page.textContent('[data-after-footer]')).toContain('Call back later')

    // The history's rows carry no transcript; the call's own read gives it whole.
    const [listed] = await ok<CallRow[]>('calls.list', { lead_id: leadId })
    const call = await ok<CallRow>('calls.get', { id: listed?.id })
    expect(call.outcome).toBe('callback')
    expect(call.steps_done).toHaveLength(2)
    expect(call.notes).toBe('Level A2, decides with her husband')
    expect(call.transcript.some((line) => line.who === 'client' && line.text === trigger)).toBe(true)
    const lead = await ok<{ lead: { next_action_at: string | null } }>('leads.get', { id: leadId })
    const dueIn = Date.parse(lead.lead.next_action_at ?? '') - Date.now()
    expect(dueIn).toBeGreaterThan(100 * 60_000)
    expect(dueIn).toBeLessThan(121 * 60_000)

    await page.click('[data-dialog-done]')
    await page.waitForFunction(() => location.pathname === '/calls')
    await page.click('a[href="/calls/history"]')
    const row = `[data-call-history] [data-row]:has-text("Madina Yusupova")`
    await page.waitForSelector(row)
    await page.click(row)
    await page.waitForSelector('[data-call-drawer] [data-call-review], [data-call-review]')
    const drawer = (await page.textContent('[data-call-review]')) ?? ''
    expect(drawer).toContain('Call back later')
    expect(drawer).toContain('Level A2, decides with her husband')
    await page.close()
  })

  it('shows the review the engine wrote for a finished call, after the call and on the lead panel', async () => {
    const leadId = await newLead('Kamola Rashidova', '+998901112299')
    const page = await signedInPage('/calls')
    const card = `[data-queue-item][data-lead-id="${leadId}"]`
    await page.waitForSelector(card)
    const callId = openedCallId(page)
    await page.click(`${card} [data-queue-call]`)
    await page.waitForSelector('[data-call-live][data-state="live"] [data-step-dot]')
    await page.click('[data-live-say]')
    await page.waitForFunction(() => document.querySelector('[data-live-covered]')?.textContent?.startsWith('1 of'))
    await page.click('[data-outcome="interested"]')
    await page.click('[data-live-end]')
    await page.waitForSelector('[data-after-dialog] [data-call-review]')
    await page.waitForSelector('text=LumoAI reviewed this call')

    const { ai } = await ok<{ ai: Review }>('calls.get', { id: await callId })
    expect(ai.source).toBe('local')
    expect(ai.rubric).toHaveLength(7)
    const dialog = '[data-after-dialog]'
    expect(await page.getAttribute(`${dialog} [data-grade-badge]`, 'data-grade')).toBe(ai.grade)
    expect(await page.textContent(`${dialog} [data-grade-badge]`)).toContain(String(ai.score))
    const rows = await page.$$eval(`${dialog} [data-rubric-item]`, (items) => items.map((item) => item.textContent ?? ''))
    expect(rows).toHaveLength(7)
    ai.rubric.forEach((item, i) => {
      expect(rows[i]).toContain(item.label)
      expect(rows[i]).toContain(`${item.score}/10`)
      expect(rows[i]).toContain(item.comment)
    })
    const shown = (await page.textContent(dialog)) ?? ''
    for (const text of [ai.summary, ai.next_step, ...ai.highlights, ...ai.improvements]) expect(shown).toContain(text)
    expect(await page.textContent(`${dialog} [data-review-source]`)).toBe('Reviewed by LumoAI on this computer')

    await page.click('[data-dialog-done]')
    await page.waitForFunction(() => location.pathname === '/calls')
    await page.goto(`${suite.server.url}/leads?lead=${leadId}`)
    const panel = `[data-lead-panel="${leadId}"]`
    await page.click(`${panel} [role="radio"]:has-text("Calls")`)
    await page.click(`${panel} [data-lead-call] button[aria-expanded]`)
    await page.waitForSelector(`${panel} [data-lead-call][data-open] [data-review-source]`)
    const entry = (await page.textContent(`${panel} [data-lead-call]`)) ?? ''
    expect(entry).toContain(`${ai.grade} · ${ai.score}`)
    for (const item of ai.rubric) expect(entry).toContain(item.comment)
    expect(entry).toContain(ai.next_step)
    expect(entry).toContain('Reviewed by LumoAI on this computer')
    await page.close()
  })

  it('asks before leaving a live call, stays when asked to, and discards the call when told', async () => {
    const leadId = await newLead('Olim Nazarov', '+998935557788')
    const page = await signedInPage('/calls')
    await page.waitForSelector('[data-calls-page]')
    const opened = openedCallId(page)
    await page.goto(`${suite.server.url}/calls/live/${leadId}`)
    await page.waitForSelector('[data-call-live][data-state="live"] [data-step-dot]')
    const callId = await opened
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
    await page.keyboard.press('Space')
    await page.waitForFunction(() => document.querySelector('[data-live-covered]')?.textContent?.startsWith('1 of'))

    await page.click('[data-live-back]')
    await page.waitForSelector('text=Leave this call?')
    await page.click('text=Stay on the call')
    await page.waitForSelector('text=Leave this call?', { state: 'detached' })
    expect(new URL(page.url()).pathname).toBe(`/calls/live/${leadId}`)
    expect((await suite.engine.call('calls.get', { id: callId }, agentToken)).ok).toBe(true)

    await page.click('[data-live-back]')
    await page.click('text=Discard the call')
    await page.waitForFunction(() => location.pathname === '/calls')
    const gone = await suite.engine.call('calls.get', { id: callId }, agentToken)
    expect(gone.error).toBe('not_found: That record no longer exists.')
    expect(await ok<CallRow[]>('calls.list', { lead_id: leadId })).toEqual([])
    await page.close()
  })

  it.each([390, 1480])('keeps every control of a live call clear of news at %i px; the news shows when the call ends', async (width) => {
    const leadId = await newLead(`Oydin Toshmatova ${width}`, `+99893555${width.toString().padStart(4, '0')}`)
    const page = await signedInPage('/calls')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.waitForSelector('[data-calls-page]')
    await page.goto(`${suite.server.url}/calls/live/${leadId}`)
    await page.waitForSelector('[data-call-live][data-state="live"] [data-step-dot]')

    // The manager has the outcomes and "End call" in sight; four notifying events arrive meanwhile.
    await page.locator('[data-live-end]').scrollIntoViewIfNeeded()
    const delivered = page.waitForResponse(
      async (response) =>
        response.request().postData()?.includes('"op":"events.since"') === true && (await response.text()).includes('"notify":true'),
    )
    for (const kind of ['lead', 'reply', 'missed_call', 'lead']) await ok('demo.pulse', { kind })
    await delivered
    await settled(page)
    await snapshot(page, `live-call-news-${width}`)

    const controls = ['[data-live-end]', '[data-outcome]', '[data-live-notes]', '[data-live-move-to]']
    const toasts = page.locator('[data-toast-id]')
    for (let i = 0; i < (await toasts.count()); i++) {
      const toast = await boxOf(toasts.nth(i))
      for (const selector of controls) {
        const found = page.locator(selector)
        for (let j = 0; j < (await found.count()); j++) {
          if (!(await found.nth(j).isVisible())) continue
          expect(overlaps(toast, await boxOf(found.nth(j))), `a toast covers ${selector}`).toBe(false)
        }
      }
    }

    await page.locator('[data-outcome="no_answer"]').click()
    await page.locator('[data-live-end]').click()
    await page.waitForSelector('[data-toast-id^="pulse-"]')
    await page.close()
  })
})

describe('the live call’s transcript', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))
  const seconds = (text: string | null) => {
    const [, minutes, rest] = /(\d+):(\d\d)/.exec(text ?? '') ?? []
    return Number(minutes) * 60 + Number(rest)
  }

  // The family answers, and steps are said in quick turns: no line reads a time the call clock has not reached.
  it.each(cases)('stamps no line ahead of the call clock at $width px in $lang', async ({ width, lang }) => {
    const leadId = await newLead(`Clock ${width} ${lang}`, '+998901115566')
    const page = await suite.open(agentToken, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/calls/live/${leadId}?lang=${lang}`)
    await page.waitForSelector('[data-call-live][data-state="live"] [data-step-dot]')
    const say = page.locator('[data-live-say]')
    for (let said = 1; said <= 3; said++) {
      await say.click()
      await page.waitForFunction((n) => document.querySelectorAll('[data-step-dot][data-state="covered"]').length >= n, said)
    }
    await page.waitForFunction(
      () => document.querySelectorAll('[data-transcript-line]').length >= 3 && !document.querySelector('[data-transcript-typing]'),
    )
    await snapshot(page, `live-call-lines-${width}-${lang}`)
    const stamps = await page.locator('[data-transcript-line] .transcript__meta').allTextContents()
    const clock = seconds(await page.textContent('[data-live-clock]'))
    const times = stamps.map(seconds)
    expect(
      times.filter((time) => time > clock),
      `clock ${clock}, lines ${times.join(' ')}`,
    ).toEqual([])
    expect([...times].sort((a, b) => a - b)).toEqual(times)
    await page.close()
  })
})

describe('news after a call', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  // News that came during the call shows when it ends, as the review opens:
  // it stands clear of the review's buttons, and of the page's own once the
  // review is closed.
  it.each(cases)('covers no button of the review or the page at $width px in $lang', async ({ width, lang }) => {
    const leadId = await newLead(`After ${width} ${lang}`, `+99893666${width.toString().padStart(4, '0')}`)
    const page = await signedInPage('/calls')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/calls/live/${leadId}?lang=${lang}`)
    await page.waitForSelector('[data-call-live][data-state="live"] [data-step-dot]')
    const delivered = page.waitForResponse(
      async (response) =>
        response.request().postData()?.includes('"op":"events.since"') === true && (await response.text()).includes('"notify":true'),
    )
    for (const kind of ['lead', 'reply']) await ok('demo.pulse', { kind })
    await delivered
    await page.locator('[data-outcome="no_answer"]').click()
    await page.locator('[data-live-end]').click()
    await page.waitForSelector('[data-after-dialog]')
    await page.waitForSelector('[data-toast-id^="pulse-"]')
    await settled(page)
    await snapshot(page, `after-call-news-${width}-${lang}`)

    const clear = async (buttons: string) => {
      const toasts = await page.locator('[data-toast-id]').all()
      for (const button of await page.locator(buttons).all()) {
        if (!(await button.isVisible())) continue
        const box = await boxOf(button)
        for (const toast of toasts) expect(overlaps(await boxOf(toast), box), `a toast covers ${buttons}`).toBe(false)
      }
    }
    await clear('[role="dialog"] button')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-after-dialog]', { state: 'detached' })
    await page.waitForSelector('[data-toast-id^="pulse-"]')
    await settled(page)
    await clear('[data-after-footer] button')
    await page.close()
  })
})

describe('a call started in a second window', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))
  const live = '[data-call-live][data-state="live"] [data-step-dot]'
  const goneTitle: Record<string, string> = {
    en: 'This call is no longer open here',
    ru: 'Этот звонок здесь больше не открыт',
    uz: 'Bu qo‘ng‘iroq bu yerda endi ochiq emas',
  }

  async function openWindow(address: string, width: number): Promise<Page> {
    const page = await suite.open(agentToken, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}${address}`)
    return page
  }

  async function insideWindow(page: Page, width: number, selector: string): Promise<void> {
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true)
    for (const button of await page.locator(selector).all()) {
      const box = await boxOf(button)
      expect(box.x >= 0 && box.x + box.width <= width, `${selector} stands outside the window`).toBe(true)
    }
  }

  // The first window's call is never ended behind its back: the second start
  // is refused naming it, and the first window says a step and ends it with
  // its outcome and notes kept.
  it.each(cases)('is refused naming the live call, which its own window finishes, at $width px in $lang', async ({ width, lang }) => {
    const first = await newLead(`First ${width} ${lang}`, '+998901117711')
    const second = await newLead(`Second ${width} ${lang}`, '+998901117722')
    const one = await openWindow(`/calls/live/${first}?lang=${lang}`, width)
    await one.waitForSelector(live)
    const two = await openWindow(`/calls/live/${second}?lang=${lang}`, width)
    await two.waitForSelector('[data-live-start-error] [data-live-take-over]')
    expect(await two.textContent('[data-live-start-error]')).toContain(
      `A call with First ${width} ${lang} is still open in another window. Finish it there first.`,
    )
    await settled(two)
    await snapshot(two, `second-window-refused-${width}-${lang}`)
    await insideWindow(two, width, '[data-live-start-error] a, [data-live-start-error] button')

    await one.bringToFront()
    await one.click('[data-live-say]')
    await one.waitForFunction(() => document.querySelectorAll('[data-step-dot][data-state="covered"]').length >= 1)
    await one.fill('textarea[data-live-notes], [data-live-notes] textarea', 'Evening group, asks about fees')
    await one.click('[data-outcome="interested"]')
    await one.click('[data-live-end]')
    await one.waitForSelector('[data-after-dialog]')
    const [done] = await ok<CallRow[]>('calls.list', { lead_id: first })
    expect([done?.outcome, done?.steps_done.length, done?.notes]).toEqual(['interested', 1, 'Evening group, asks about fees'])
    await one.close()
    await two.close()
  })

  // When the person does end the first window's call from the second, the
  // first window is told at once in its language, stops acting on the call,
  // and keeps what was typed and chosen on screen.
  it.each(cases)('tells the first window at once when the second takes its call over, at $width px in $lang', async ({ width, lang }) => {
    const first = await newLead(`Taken ${width} ${lang}`, '+998901117755')
    const second = await newLead(`Taker ${width} ${lang}`, '+998901117766')
    const one = await openWindow(`/calls/live/${first}?lang=${lang}`, width)
    await one.waitForSelector(live)
    await one.click('[data-live-say]')
    await one.waitForFunction(() => document.querySelectorAll('[data-step-dot][data-state="covered"]').length >= 1)
    await one.fill('textarea[data-live-notes], [data-live-notes] textarea', 'Two children, mornings only')
    await one.click('[data-outcome="callback"]')

    const two = await openWindow(`/calls/live/${second}?lang=${lang}`, width)
    await two.click('[data-live-start-error] [data-live-take-over]')
    await two.waitForSelector(live)
    expect(await two.textContent('[data-live-name]')).toBe(`Taker ${width} ${lang}`)

    await one.bringToFront()
    await one.waitForSelector('[data-call-live][data-state="gone"] [data-live-gone]', { timeout: 30_000 })
    expect(await one.textContent('[data-live-gone]')).toContain(goneTitle[lang])
    expect(await one.inputValue('textarea[data-live-notes], [data-live-notes] textarea')).toBe('Two children, mornings only')
    expect(await one.getAttribute('[data-outcome="callback"]', 'aria-checked')).toBe('true')
    expect(await one.isDisabled('[data-live-end]')).toBe(true)
    expect(await one.isDisabled('[data-live-say]')).toBe(true)
    expect(await one.locator('[data-toast-id]', { hasText: 'That record no longer exists.' }).count()).toBe(0)
    await settled(one)
    await snapshot(one, `first-window-told-${width}-${lang}`)
    await insideWindow(one, width, '[data-live-gone] a, [data-live-gone] button')

    // Leaving the told window asks nothing: there is no call of its own to discard.
    await one.click('[data-live-gone] a, [data-live-gone] button')
    await one.waitForFunction(() => location.pathname === '/calls')
    expect(await one.locator('text=Leave this call?').count()).toBe(0)
    await two.bringToFront()
    await two.click('[data-live-say]')
    await two.waitForFunction(() => document.querySelectorAll('[data-step-dot][data-state="covered"]').length >= 1)
    await two.click('[data-outcome="busy"]')
    await two.click('[data-live-end]')
    await two.waitForSelector('[data-after-dialog]')
    await one.close()
    await two.close()
  })

  // A window that is reloaded or closed mid-call gives its call back: the
  // person calls on, from that window or another, without being refused.
  it.each([
    { name: 'reloaded', leave: (page: Page) => page.reload() },
    { name: 'closed', leave: (page: Page) => page.close() },
  ])('lets the person call on after a window is $name mid-call', async ({ name, leave }) => {
    const first = await newLead(`Left ${name}`, '+998901117733')
    const next = await newLead(`Next after ${name}`, '+998901117744')
    const one = await openWindow(`/calls/live/${first}`, 1480)
    const opened = openedCallId(one)
    await one.waitForSelector(live)
    const left = await opened
    await one.click('[data-live-say]')
    await one.waitForFunction(() => document.querySelectorAll('[data-step-dot][data-state="covered"]').length >= 1)
    await leave(one)
    if (!one.isClosed()) {
      await one.waitForSelector(live)
      await one.click('[data-outcome="no_answer"]')
      await one.click('[data-live-end]')
      await one.waitForSelector('[data-after-dialog]')
    }
    const two = await openWindow(`/calls/live/${next}`, 1480)
    await two.waitForSelector(live)
    expect(await two.textContent('[data-live-name]')).toBe(`Next after ${name}`)
    const gone = await suite.engine.call('calls.get', { id: left }, agentToken)
    expect(gone.error).toBe('not_found: That record no longer exists.')
    await two.click('[data-outcome="busy"]')
    await two.click('[data-live-end]')
    await two.waitForSelector('[data-after-dialog]')
    if (!one.isClosed()) await one.close()
    await two.close()
  })
})
