import { beforeAll, describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
import { boxOf, cutTexts, onScreen, overflow, overlaps, snapshot } from './measure'

// Every long text can be read whole where it is shown: a note, an SMS and a
// call's notes that the lead's record gives cut open in place in the
// timeline, as the SMS does in Inbox → Sent; a lead's calls and messages
// past the newest fifty are reached with "Show earlier"; a follow-up's title
// on the agent's home and the notices' heading are never cut short.

const suite = sampleSuiteForFlows(['admin', 'agent'])
const { tokens } = suite

type Language = 'en' | 'ru' | 'uz'
const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ width, lang })))
const SHOW_ALL: Record<Language, string> = { en: 'Show all', ru: 'Показать полностью', uz: 'To‘liq ko‘rsatish' }
const EARLIER: Record<Language, string> = { en: 'Show earlier', ru: 'Показать более ранние', uz: 'Avvalgilarini ko‘rsatish' }
const TABS: Record<Language, { messages: string; calls: string }> = {
  en: { messages: 'Messages', calls: 'Calls' },
  ru: { messages: 'Сообщения', calls: 'Звонки' },
  uz: { messages: 'Xabarlar', calls: 'Qo‘ng‘iroqlar' },
}

/** A text of exactly `chars` characters made of numbered words, so that any cut shows. */
function longText(label: string, chars: number): string {
  let text = ''
  for (let n = 1; text.length < chars; n++) text += `${text ? ' ' : ''}${label}${n}`
  return text.slice(0, chars - 1) + '.'
}

const NOTE = longText('note', 1495)
const SMS = longText('sms', 1500)
const CALL_NOTES = longText('call', 1900)
let longLead = 0
let smsId = 0
let pagedLead = 0

async function ask<T>(op: string, args: Record<string, unknown>, token = tokens.admin): Promise<T> {
  return suite.desk.ask<T>(op, args, token)
}

beforeAll(async () => {
  // The sample's made-up activity would add entries while the pages are read.
  await ask('settings.set', { patch: { demo_activity: false } })
  const paged = await ask<{ lead: { id: number } }>('leads.create', {
    lead: { full_name: 'Jasur Paged', phone: '+998901234502', consent_sms: true },
  })
  pagedLead = paged.lead.id
  for (let n = 1; n <= 120; n++) {
    const started = await ask<{ id: number }>('calls.start', { lead_id: pagedLead })
    await ask('calls.finish', { id: started.id, outcome: 'busy', notes: `Call ${n}`, duration_sec: 5 })
  }
  for (let n = 1; n <= 62; n++) await ask('messages.send', { lead_id: pagedLead, channel: 'sms', body: `Message ${n}` })
  const created = await ask<{ lead: { id: number } }>('leads.create', {
    lead: { full_name: 'Madina Long', phone: '+998901234501', consent_sms: true },
  })
  longLead = created.lead.id
  await ask('leads.note', { id: longLead, body: NOTE })
  smsId = (await ask<{ id: number }>('messages.send', { lead_id: longLead, channel: 'sms', body: SMS })).id
  const call = await ask<{ id: number }>('calls.start', { lead_id: longLead })
  await ask('calls.finish', { id: call.id, outcome: 'interested', notes: CALL_NOTES, duration_sec: 95 })
}, 600_000)

async function openAt(width: number, lang: Language, address: string, token = tokens.admin): Promise<Page> {
  const page = await suite.open(token, '/')
  await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
  await page.goto(`${suite.server.url}${address}${address.includes('?') ? '&' : '?'}lang=${lang}`)
  return page
}

/** Opens the cut text of `scope` with the pointer and gives what it then shows. */
async function openWhole(page: Page, scope: Locator, width: number, lang: Language, shot: string): Promise<string> {
  const toggle = scope.locator('[data-whole-text-toggle]')
  await toggle.scrollIntoViewIfNeeded()
  await waitForSteadyLayout(page)
  await snapshot(page, `${shot}-cut-${lang}-${width}`)
  expect((await toggle.textContent())?.trim()).toBe(SHOW_ALL[lang])
  expect(onScreen(await boxOf(toggle), width)).toBe(true)
  await toggle.click()
  const opened = scope.locator('[data-whole-text][data-state="open"] .whole-text__body')
  await opened.waitFor()
  return (await opened.textContent()) ?? ''
}

describe('a long entry of the timeline', () => {
  it.each(cases)('opens whole in place at the pointer’s click at $width px in $lang', async ({ width, lang }) => {
    const page = await openAt(width, lang, `/leads?lead=${longLead}`)
    const panel = page.locator(`[data-lead-panel="${longLead}"]`)
    await panel.locator('[data-activity]').first().waitFor()
    await waitForSteadyLayout(page)
    for (const [kind, whole] of [
      ['note', NOTE],
      ['sms', SMS],
      ['call', CALL_NOTES],
    ] as const) {
      const entry = panel.locator(`[data-activity][data-kind="${kind}"]`).filter({ hasText: whole.slice(0, 40) })
      const shown = (await entry.locator('.whole-text__body').textContent()) ?? ''
      expect(shown.length, kind).toBeLessThan(whole.length)
      expect(await openWhole(page, entry, width, lang, `timeline-${kind}`), kind).toBe(whole)
    }
    await waitForSteadyLayout(page)
    expect((await overflow(page, `[data-lead-panel="${longLead}"] *`)).beyond).toEqual([])
    await snapshot(page, `timeline-whole-${lang}-${width}`)
    await page.close()
  })
})

describe('a long SMS in Inbox → Sent', () => {
  it.each(cases)('opens whole in place at $width px in $lang', async ({ width, lang }) => {
    const page = await openAt(width, lang, '/inbox/sent')
    const message = page.locator(`[data-outbox-message="${smsId}"]`)
    await message.waitFor()
    expect(await openWhole(page, message, width, lang, 'sent')).toBe(SMS)
    await waitForSteadyLayout(page)
    expect((await overflow(page)).page).toBe(0)
    await snapshot(page, `sent-whole-${lang}-${width}`)
    await page.close()
  })
})

describe('a lead with more calls and messages than a page', () => {
  it.each(cases)('shows every call and message with “Show earlier” at $width px in $lang', async ({ width, lang }) => {
    const page = await openAt(width, lang, `/leads?lead=${pagedLead}`)
    const panel = page.locator(`[data-lead-panel="${pagedLead}"]`)
    await panel.locator('[data-lead-history]').waitFor()
    // The sample's family answers some of the messages: the tab shows all the lead holds.
    const held = async () => ask<{ messages_total: number; calls_total: number }>('leads.get', { id: pagedLead })
    for (const [tab, rows, control, total] of [
      ['calls', '[data-lead-call]', '[data-show-earlier-calls]', 'calls_total'],
      ['messages', '.bubble', '[data-show-earlier-messages]', 'messages_total'],
    ] as const) {
      await panel.locator('[data-lead-history] button', { hasText: TABS[lang][tab] }).first().click()
      const shown = panel.locator(`[data-tab="${tab}"] ${rows}`)
      await shown.first().waitFor()
      expect(await shown.count(), tab).toBe(50)
      const earlier = panel.locator(control)
      for (let pages = 0; (await earlier.count()) > 0 && pages < 5; pages++) {
        await earlier.scrollIntoViewIfNeeded()
        await waitForSteadyLayout(page)
        expect((await earlier.textContent())?.trim()).toBe(EARLIER[lang])
        expect(onScreen(await boxOf(earlier), width)).toBe(true)
        const before = await shown.count()
        await earlier.click()
        await page.waitForFunction(([selector, count]) => document.querySelectorAll(selector as string).length > count, [
          `[data-lead-panel="${pagedLead}"] [data-tab="${tab}"] ${rows}`,
          before,
        ] as const)
      }
      expect(await shown.count(), tab).toBe((await held())[total])
      expect(await earlier.count()).toBe(0)
      await snapshot(page, `paged-${tab}-${lang}-${width}`)
    }
    // Oldest first, every one of them.
    const bodies = await panel.locator('[data-tab="messages"] .bubble .whole-text__body').allTextContents()
    const ours = bodies.filter((body) => /^Message \d+$/.test(body))
    expect(ours).toEqual(Array.from({ length: 62 }, (_, at) => `Message ${at + 1}`))
    await page.close()
  })
})

describe('follow-up titles on the agent’s home', () => {
  const TITLES: Record<Language, string> = {
    en: 'Invite Madina to a trial lesson of the Saturday English group',
    ru: 'Пригласить Мадину на пробный урок субботней группы английского',
    uz: 'Madinani shanba kungi ingliz tili guruhining sinov darsiga taklif qilish',
  }

  it.each(cases)('are read whole at $width px in $lang', async ({ width, lang }) => {
    const title = `${TITLES[lang]} ${width}`
    const soon = new Date(Date.now() + 60 * 60_000).toISOString().replace(/\.\d+Z$/, 'Z')
    const task = await ask<{ id: number }>('tasks.create', { task: { title, due_at: soon, kind: 'call' } }, tokens.agent)
    const page = await openAt(width, lang, '/', tokens.agent)
    const row = page.locator(`[data-task-row="${task.id}"] .task__title`)
    await row.waitFor()
    await row.scrollIntoViewIfNeeded()
    await waitForSteadyLayout(page)
    expect(await cutTexts(page, '[data-task-row] .task__title')).toEqual([])
    expect((await row.textContent())?.trim()).toBe(title)
    expect(onScreen(await boxOf(row), width)).toBe(true)
    await snapshot(page, `home-task-titles-${lang}-${width}`)
    await page.close()
  })
})

describe('the notices’ heading beside its button', () => {
  it.each(cases)('is read whole at $width px in $lang', async ({ width, lang }) => {
    // A new lead of the agent's gives the agent an unread notice, and so the button.
    const phone = `+99893${String(width).padStart(4, '0')}${['en', 'ru', 'uz'].indexOf(lang)}7`
    await ask('leads.create', { lead: { full_name: `Notice ${width} ${lang}`, phone } })
    const page = await openAt(width, lang, '/')
    await page.locator('[data-bell]').click()
    const readAll = page.locator('[data-notices-read-all]')
    await readAll.waitFor()
    await waitForSteadyLayout(page)
    // A phone shows the drawer as a sheet from the bottom.
    const heading = '.ui-drawer__title, .ui-sheet__title'
    const title = page.locator(heading)
    expect(await cutTexts(page, heading)).toEqual([])
    expect(overlaps(await boxOf(title), await boxOf(readAll))).toBe(false)
    expect(onScreen(await boxOf(readAll), width)).toBe(true)
    await snapshot(page, `notices-heading-${lang}-${width}`)
    await page.close()
  })
})
