import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
import { boxOf, onScreen, overflow, snapshot } from './measure'

// What a list leaves out can always be reached where it is shown: a notice's
// long text opens whole in the bell's drawer, an automation's runs past the
// newest page come with "Show earlier", and an automation stored longer than
// the desk reads says that it is shown in part and keeps the rest on a save.

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

type Language = 'en' | 'ru' | 'uz'
const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ width, lang })))
const SHOW_ALL: Record<Language, string> = { en: 'Show all', ru: 'Показать полностью', uz: 'To‘liq ko‘rsatish' }
const EARLIER: Record<Language, string> = { en: 'Show earlier', ru: 'Показать более ранние', uz: 'Avvalgilarini ko‘rsatish' }
const IN_PART: Record<Language, string> = { en: 'Shown in part', ru: 'Показана частично', uz: 'Qisman ko‘rsatilgan' }

/** A text of exactly `chars` characters made of numbered words, so that any cut shows. */
function longText(label: string, chars: number): string {
  let text = ''
  for (let n = 1; text.length < chars; n++) text += `${text ? ' ' : ''}${label}${n}`
  return text.slice(0, chars - 1) + '.'
}

/**
 * Runs SQL on the engine's own workspace, as an older build or a centre's
 * pull leaves rows there, and gives what it prints.
 */
function sql(statement: string): string {
  const workspace = suite.engine.workspace
  if (!workspace) throw new Error('the engine runs on no workspace of its own')
  return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(workspace, 'crm.db'), statement])
    .toString()
    .trim()
}
const now = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z')

async function ask<T>(op: string, args: Record<string, unknown>): Promise<T> {
  return suite.desk.ask<T>(op, args, tokens.admin)
}

async function openAt(width: number, lang: Language, address: string): Promise<Page> {
  const page = await suite.open(tokens.admin, '/')
  await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
  await page.goto(`${suite.server.url}${address}${address.includes('?') ? '&' : '?'}lang=${lang}`)
  return page
}

beforeAll(async () => {
  // The sample's made-up activity would add notices and runs while the pages are read.
  await ask('settings.set', { patch: { demo_activity: false } })
}, 120_000)

describe('a notice with a long text', () => {
  it.each(cases)('opens whole in the drawer at the pointer’s click at $width px in $lang', async ({ width, lang }) => {
    // A family's long reply, as a centre's pull leaves it.
    const body = longText(`reply${width}${lang}x`, 1_200)
    const id = Number(
      sql(
        `INSERT INTO notices (user_id, kind, title, body, read, created_at) VALUES (NULL, 'message.received', 'Madina Yusupova replied', '${body}', 0, '${now()}'); SELECT last_insert_rowid();`,
      ),
    )
    const page = await openAt(width, lang, '/')
    await page.locator('[data-bell]').click()
    const notice = page.locator(`[data-notice="${id}"]`)
    await notice.waitFor()
    await waitForSteadyLayout(page)
    const shown = (await notice.locator('.whole-text__body').textContent()) ?? ''
    expect(shown.length).toBeLessThan(body.length)
    await snapshot(page, `notice-cut-${lang}-${width}`)

    const toggle = notice.locator('[data-whole-text-toggle]')
    expect((await toggle.textContent())?.trim()).toBe(SHOW_ALL[lang])
    expect(onScreen(await boxOf(toggle), width)).toBe(true)
    await toggle.click()
    const opened = notice.locator('[data-whole-text][data-state="open"] .whole-text__body')
    await opened.waitFor()
    expect(await opened.textContent()).toBe(body)
    // Reading it whole is not choosing it: the drawer stays, the notice unread.
    expect(await notice.getAttribute('data-state')).toBe('unread')
    await waitForSteadyLayout(page)
    expect((await overflow(page, '[data-notices] *')).beyond).toEqual([])
    await snapshot(page, `notice-whole-${lang}-${width}`)

    await notice.locator('.notice__open').click()
    await page.locator(`[data-notice="${id}"][data-state="read"]`).waitFor()
    await page.close()
  })
})

describe('an automation with more runs than a page', () => {
  let automationId = 0
  beforeAll(async () => {
    const lead = await ask<{ lead: { id: number } }>('leads.create', { lead: { full_name: 'Runs Many', phone: '+998901234577' } })
    const saved = await ask<{ id: number }>('automations.save', {
      automation: { name: 'Tag every new lead', enabled: false, actions: [{ type: 'add_tag', tag: 'welcomed' }] },
    })
    automationId = saved.id
    for (let n = 0; n < 45; n++) await ask('automations.test', { id: automationId, lead_id: lead.lead.id })
  }, 300_000)

  it.each(cases)('shows every run with “Show earlier” at $width px in $lang', async ({ width, lang }) => {
    const page = await openAt(width, lang, `/automations/${automationId}`)
    const runs = page.locator('[data-run-list] [data-run]')
    await runs.first().waitFor()
    expect(await runs.count()).toBe(20)
    const earlier = page.locator('[data-runs-earlier]')
    for (let pages = 0; (await earlier.count()) > 0 && pages < 5; pages++) {
      await earlier.scrollIntoViewIfNeeded()
      await waitForSteadyLayout(page)
      expect((await earlier.textContent())?.trim()).toBe(EARLIER[lang])
      expect(onScreen(await boxOf(earlier), width)).toBe(true)
      const before = await runs.count()
      await earlier.click()
      await page.waitForFunction((count) => document.querySelectorAll('[data-run-list] [data-run]').length > count, before)
    }
    expect(await earlier.count()).toBe(0)
    const all = await ask<{ id: number }[]>('automations.runs', { automation_id: automationId, limit: 500 })
    expect(all).toHaveLength(45)
    const shownIds = await runs.evaluateAll((rows) => rows.map((row) => Number(row.getAttribute('data-run'))))
    expect(shownIds).toEqual(all.map((run) => run.id))
    expect((await overflow(page)).page).toBe(0)
    await snapshot(page, `automation-runs-${lang}-${width}`)
    await page.close()
  })
})

describe('an automation stored longer than the desk reads', () => {
  it.each(cases)('says it is shown in part and keeps every step on a save at $width px in $lang', async ({ width, lang }) => {
    // Sixty steps, as an older build or another desk of the centre may keep.
    const steps = JSON.stringify(Array.from({ length: 60 }, (_, n) => ({ type: 'add_tag', tag: `step ${n + 1}` })))
    const id = Number(
      sql(
        `INSERT INTO automations (name, description, enabled, trigger_json, actions_json, runs_count, created_at) VALUES ('Long rule ${width} ${lang}', '', 0, '{"type":"lead_created"}', '${steps}', 0, '${now()}'); SELECT last_insert_rowid();`,
      ),
    )
    const page = await openAt(width, lang, '/automations')
    const item = page.locator(`[data-automation="${id}"]`)
    await item.waitFor()
    const mark = item.locator('[data-automation-cut]')
    await mark.scrollIntoViewIfNeeded()
    await waitForSteadyLayout(page)
    expect((await mark.textContent())?.trim()).toBe(IN_PART[lang])
    expect(onScreen(await boxOf(mark), width)).toBe(true)
    expect((await overflow(page)).page).toBe(0)
    await snapshot(page, `automation-in-part-${lang}-${width}`)

    await item.locator('.automations__name').click()
    const alert = page.locator('[data-page="automation-edit"] [data-automation-cut]')
    await alert.waitFor()
    await waitForSteadyLayout(page)
    expect(onScreen(await boxOf(alert), width)).toBe(true)
    expect((await overflow(page)).page).toBe(0)
    await snapshot(page, `automation-edit-in-part-${lang}-${width}`)
    await page.locator('[data-automation-name]').fill(`Long rule ${width} ${lang}, renamed`)
    await page.locator('[data-automation-save]').click()
    await page.locator('[data-automation-save][disabled]').waitFor()
    expect(sql(`SELECT name, json_array_length(actions_json) FROM automations WHERE id = ${id}`)).toBe(`Long rule ${width} ${lang}, renamed|60`)
    await page.close()
  })
})
