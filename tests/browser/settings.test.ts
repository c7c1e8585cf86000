import { beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { SAMPLE_PASSWORD as PASSWORD, sampleSuiteForFlows, submitSignIn, waitForToast } from './harness'

// The team and catalog settings against the real engine on a sample
// workspace: a new stage lands before the won and lost ones with the new-stage
// defaults, a new person can sign in, and a refused change shows the engine's words.

interface Stage {
  id: number
  key: string
  name: string
  kind: string
  position: number
  probability: number
  sla_hours: number | null
  color: string
}

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite
let admin = ''
let agent = ''

const ok = <T>(op: string, args: Record<string, unknown> = {}) => suite.desk.ask<T>(op, args, tokens.admin)

beforeAll(() => {
  admin = suite.account('admin').username
  agent = suite.account('agent').username
})

async function signedIn(username: string, address: string, ready: string): Promise<Page> {
  const page = await suite.signedOut(1400)
  await page.goto(`${suite.server.url}${address}`)
  await submitSignIn(page, username, PASSWORD)
  await page.waitForSelector(ready)
  return page
}

const stages = async () => (await ok<{ stages: Stage[] }>('catalog.get')).stages.sort((a, b) => a.position - b.position || a.id - b.id)

describe('team and catalog settings against the engine', () => {
  it('adds a stage before the won and lost ones, once on a double click, and refuses to delete a stage that holds leads', async () => {
    const before = await stages()
    const page = await signedIn(admin, '/settings/pipeline', '[data-settings-pipeline]')
    expect(await page.$$eval('[data-stage]', (rows) => rows.map((row) => row.getAttribute('data-stage')))).toEqual(before.map((stage) => stage.key))
    await page.fill('input[data-stage-new]', '  Placement test ')
    await page.dblclick('[data-stage-add] button[type="submit"]')
    await page.waitForSelector('[data-stage="placement_test"]')
    const after = await stages()
    const added = after.filter((stage) => stage.name === 'Placement test')
    expect(added).toHaveLength(1)
    expect(added[0]).toMatchObject({ kind: 'open', probability: 30, sla_hours: 72 })
    const palette = ['var(--c-chart-6)', 'var(--c-chart-1)', 'var(--c-chart-7)', 'var(--c-chart-8)', 'var(--c-chart-4)', 'var(--c-chart-2)']
    expect(added[0]?.color).toBe(palette[before.length % 6])
    const kinds = after.map((stage) => stage.kind)
    expect(kinds.indexOf('won')).toBeGreaterThan(after.findIndex((stage) => stage.name === 'Placement test'))
    expect(await page.inputValue('input[data-stage-new]')).toBe('')

    // A stage with leads stays; the engine says why.
    const lead = await ok<{ lead: { id: number } }>('leads.create', {
      lead: { full_name: 'Sabina Bosqichova', phone: '+998901130001', stage_key: 'qualified' },
    })
    expect(lead.lead.id).toBeGreaterThan(0)
    await page.click('[data-stage="qualified"] button[aria-label="Delete"]')
    await page.waitForSelector('[data-confirm]')
    expect(await page.textContent('[data-confirm] h2')).toBe('Delete the stage “Qualified”?')
    await page.click('[data-confirm-ok]')
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-toast-id]')].some((toast) =>
        /leads? (is|are) in this stage\. Move them first\./.test(toast.textContent ?? ''),
      ),
    )
    expect((await stages()).some((stage) => stage.key === 'qualified')).toBe(true)
    await page.close()
  })

  it('adds a team member who can then sign in', async () => {
    const page = await signedIn(admin, '/settings/team', '[data-settings-team]')
    await page.click('[data-person-add]')
    await page.waitForSelector('[data-person-dialog]')
    expect(await page.isDisabled('[data-person-save]')).toBe(true)
    await page.fill('input[data-person-name]', 'Otabek Yangiboyev')
    await page.fill('input[data-person-username]', ' Otabek ')
    expect(await page.isDisabled('[data-person-save]')).toBe(true)
    await page.fill('input[data-person-password]', 'sunrise-42')
    await page.click('[data-person-save]')
    await waitForToast(page, 'Saved')
    await page.waitForSelector('[data-person="otabek"]')
    expect(await page.textContent('[data-person="otabek"]')).toContain('Admissions manager')
    const signIn = await suite.engine.call('auth.login', { username: 'otabek', password: 'sunrise-42' })
    expect(signIn.ok).toBe(true)

    // One's own account cannot be closed from here.
    const own = page.locator(`[data-person="${admin}"] button`, { hasText: 'Close account' })
    expect(await own.isDisabled()).toBe(true)
    await page.close()
  })

  it('offers an agent only their account, and the password change once the new one is repeated', async () => {
    const page = await signedIn(agent, '/settings/team', '[data-settings-account]')
    expect(await page.$$eval('[data-settings-link]', (links) => links.map((link) => link.getAttribute('data-settings-link')))).toEqual(['account'])
    await page.fill('input[data-password-current]', PASSWORD)
    await page.fill('input[data-password-next]', 'abc12')
    await page.fill('input[data-password-again]', 'abc12')
    expect(await page.isDisabled('[data-password-submit]')).toBe(true)
    await page.fill('input[data-password-next]', 'abc123')
    await page.fill('input[data-password-again]', 'abc124')
    expect(await page.textContent('[data-password-form]')).toContain('The two do not match.')
    expect(await page.isDisabled('[data-password-submit]')).toBe(true)
    await page.fill('input[data-password-again]', 'abc123')

    // A wrong current password is refused in the engine's words, and nothing is emptied.
    await page.fill('input[data-password-current]', 'not-my-password')
    await page.click('[data-password-submit]')
    await waitForToast(page, 'The current password is not right.')
    expect(await page.inputValue('input[data-password-next]')).toBe('abc123')

    await page.fill('input[data-password-current]', PASSWORD)
    await page.click('[data-password-submit]')
    await waitForToast(page, 'Your password is changed')
    expect(await page.inputValue('input[data-password-current]')).toBe('')
    expect((await suite.engine.call('auth.login', { username: agent, password: 'abc123' })).ok).toBe(true)
    await page.close()
  })
})
