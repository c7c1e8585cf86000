import { beforeAll, describe, expect, it } from 'vitest'
import type { Page, Request } from 'playwright-core'
import { SAMPLE_PASSWORD, sampleSuiteForFlows, submitSignIn, waitForToast } from './harness'

// The leads register against the real engine on a sample workspace: the
// views by role, filters sent as leads.list arguments, a bulk move, a bulk
// delete behind its confirmation, and a pasted sheet imported with duplicates.

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite
let admin = ''
let agent = ''

const ok = <T>(op: string, args: Record<string, unknown> = {}) => suite.desk.ask<T>(op, args, tokens.admin)

beforeAll(() => {
  admin = suite.account('admin').username
  agent = suite.account('agent').username
})

async function signedIn(username: string, address: string): Promise<Page> {
  const page = await suite.signedOut(1400)
  await page.goto(`${suite.server.url}${address}`)
  await submitSignIn(page, username, SAMPLE_PASSWORD)
  await page.waitForSelector('[data-leads-page]')
  return page
}

/** The arguments of every leads.list the page sends from now on. */
function listCalls(page: Page): Record<string, unknown>[] {
  const seen: Record<string, unknown>[] = []
  page.on('request', (request: Request) => {
    if (!request.url().endsWith('/call')) return
    const body = JSON.parse(request.postData() ?? '{}') as { op?: string; args?: Record<string, unknown> }
    if (body.op === 'leads.list') seen.push(body.args ?? {})
  })
  return seen
}

const rowNames = (page: Page) =>
  page.$$eval('[data-leads-page] tr[data-row] .lead-cell__name', (cells) => cells.map((cell) => cell.textContent?.trim()))

async function createLeads(family: string, phones: string[]): Promise<number[]> {
  const ids: number[] = []
  for (const [index, phone] of phones.entries()) {
    const reply = await ok<{ lead: { id: number } } | { id: number }>('leads.create', { lead: { full_name: `${family} ${index + 1}`, phone } })
    ids.push('lead' in reply ? reply.lead.id : reply.id)
  }
  return ids
}

describe('the leads register against the engine', () => {
  it('opens on the view of each role', async () => {
    const leader = await signedIn(admin, '/leads')
    await leader.waitForSelector('[data-view-chips]')
    expect(await leader.getAttribute('[data-view-chips] [aria-selected="true"]', 'data-view')).toBe('open')
    expect(await leader.$('[data-view="mine"]')).toBeNull()
    expect(await leader.$('[data-filter="owner"]')).not.toBeNull()
    await leader.close()

    const manager = await signedIn(agent, '/leads')
    await manager.waitForSelector('[data-view-chips]')
    expect(await manager.getAttribute('[data-view-chips] [aria-selected="true"]', 'data-view')).toBe('mine')
    expect(await manager.$('[data-filter="owner"]')).toBeNull()
    await manager.close()
  })

  it('filters by search and moves the found leads to a stage in one step', async () => {
    const ids = await createLeads('Xurshida Filtrova', ['+998901110001', '+998901110002', '+998901110003'])
    const page = await signedIn(admin, '/leads')
    const calls = listCalls(page)
    await page.fill('input[data-filter="q"]', 'Filtrova')
    await page.waitForFunction(() => new URL(location.href).searchParams.get('q') === 'Filtrova')
    await page.waitForFunction(() => document.querySelectorAll('[data-leads-page] tr[data-row]').length === 3)
    expect((await rowNames(page)).sort()).toEqual(['Xurshida Filtrova 1', 'Xurshida Filtrova 2', 'Xurshida Filtrova 3'])
    expect(calls.at(-1)).toMatchObject({ stage_kind: 'open', q: 'Filtrova', sort: '-created_at', limit: 25, offset: 0 })

    await page.click('[data-leads-page] thead .ui-check')
    await page.click('[data-bulk="move"]')
    await page.getByRole('menuitem', { name: 'Trial lesson' }).click()
    await waitForToast(page, '3 leads moved to Trial lesson')
    const moved = await ok<{ total: number }>('leads.list', { q: 'Filtrova', stage_keys: ['trial'] })
    expect(moved.total).toBe(3)

    // The stage filter sends the chosen key; the selection went with the move.
    await page.waitForSelector('[data-register-bulk]', { state: 'detached' })
    await page.goto(`${suite.server.url}/leads?q=Filtrova&stages=trial`)
    await page.waitForFunction(() => document.querySelectorAll('[data-leads-page] tr[data-row]').length === 3)
    expect(calls.at(-1)).toMatchObject({ stage_keys: ['trial'], q: 'Filtrova' })
    expect(ids).toHaveLength(3)
    await page.close()
  })

  it('asks before deleting the selected leads and counts them in the toast', async () => {
    await createLeads('Ravshan Ochirov', ['+998901120001', '+998901120002', '+998901120003'])
    const page = await signedIn(admin, '/leads?q=Ochirov')
    await page.waitForFunction(() => document.querySelectorAll('[data-leads-page] tr[data-row]').length === 3)
    await page.click('[data-leads-page] thead .ui-check')
    await page.click('[data-bulk="delete"]')
    await page.waitForSelector('[data-confirm]')
    expect(await page.textContent('[data-confirm] h2')).toBe('Delete 3 leads?')
    await page.click('[data-confirm-ok]')
    await waitForToast(page, '3 leads deleted')
    await page.waitForSelector('[data-leads-empty="filtered"]')
    expect((await ok<{ total: number }>('leads.list', { q: 'Ochirov' })).total).toBe(0)
    await page.close()
  })

  it('imports a pasted sheet, leaving out a bad number and a repeated one before it is sent', async () => {
    const page = await signedIn(admin, '/leads')
    const imports: unknown[] = []
    page.on('request', (request) => {
      const body = JSON.parse(request.postData() ?? '{}') as { op?: string; args?: { rows?: unknown[]; preview?: boolean } }
      if (body.op === 'leads.import' && body.args?.preview !== true) imports.push(body.args?.rows)
    })
    await page.click('[data-leads-import]')
    await page.waitForSelector('[data-import-dialog]')
    const sheet = [
      'ism;telefon;kurs',
      'Dilfuza Importova;8 90 555 12 34;ielts foundation',
      'Dilfuza Ikkinchi;+998 90 555 12 34;Chess',
      'Bekzod Qisqa;1234567;',
    ].join('\n')
    await page.fill('textarea[data-import-text]', sheet)
    await page.waitForSelector('[data-import-preview]')
    // The repeated number is found before the import: it is left out with its reason, not counted as ready.
    await page.waitForSelector('[data-left-row="3"]')
    expect(await page.textContent('[data-import-ready]')).toBe('1 lead ready to import')
    expect(await page.textContent('[data-import-preview]')).toContain('2 rows left out')
    expect(await page.textContent('[data-left-row="3"]')).toContain('Repeats row 2')
    expect(await page.textContent('[data-left-row="4"]')).toContain('No usable phone')
    await page.click('[data-import-submit]')
    await waitForToast(page, '1 created, 0 skipped as duplicates')
    expect(imports).toHaveLength(1)
    expect(imports[0]).toEqual([
      {
        full_name: 'Dilfuza Importova',
        phone: '+998905551234',
        contact_kind: 'student',
        student_name: null,
        course_id: 2,
        source_id: null,
        note: '',
      },
    ])
    expect((await ok<{ total: number }>('leads.list', { q: 'Importova' })).total).toBe(1)
    await page.close()
  })
})

/** True when the input is no search box, or a style rule of the page hides its browser-drawn clear button. */
function browserClearHidden(input: HTMLInputElement): boolean {
  if (input.type !== 'search') return true
  const part = '::-webkit-search-cancel-button'
  const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
  return rules.some(
    (rule) =>
      rule instanceof CSSStyleRule &&
      ['-webkit-appearance', 'appearance', 'display'].some((property) => rule.style.getPropertyValue(property) === 'none') &&
      rule.selectorText.split(',').some((selector) => selector.includes(part) && input.matches(selector.replace(part, '').trim() || '*')),
  )
}

describe('the register’s search box', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  // The box's own clear button, once, and it clears the search. The browser's
  // own beside it is a shadow part whose style cannot be read, so the check is
  // that a rule of the page hides it and applies to this very box.
  it.each(cases)('offers one clear button once something is typed at $width px in $lang', async ({ width, lang }) => {
    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/leads?lang=${lang}`)
    const search = page.locator('input[data-filter="q"]')
    await search.click()
    await page.keyboard.type('Ali')
    const box = page.locator('.ui-text-input', { has: search })
    const own = box.locator('.ui-text-input__clear')
    await own.waitFor()
    expect(await own.count()).toBe(1)
    expect(await search.evaluate(browserClearHidden)).toBe(true)
    await own.click()
    expect(await search.inputValue()).toBe('')
    await page.close()
  })
})
