import { describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForSteadyLayout, waitForToast } from './harness'
import { boxOf, cutTexts, onScreen, overflow, sidewaysScrollers, snapshot } from './measure'
import { clickInPanel, pickByPointer } from './pointer'

// Automations against the real engine on the sample centre: one written with
// two steps, refused on its field first, saved, tested on a lead, and its
// steps shown as the run left them.

interface Automation {
  id: number
  name: string
  enabled: boolean
  trigger: { type: string }
  actions: { type: string; tag?: string; text?: string; title?: string }[]
}
interface LeadPage {
  items: { id: number; full_name: string; phone: string; owner_name: string | null }[]
}

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

const option = (page: Page, label: string): Locator => page.getByRole('option').filter({ has: page.getByText(label, { exact: true }) })

describe('automations against the engine', () => {
  it('writes an automation with two steps, tests it on a lead and shows the steps', async () => {
    const page = await suite.open(tokens.admin, '/automations/new')
    await page.setViewportSize({ width: 1480, height: 920 })
    await page.waitForSelector('[data-page="automation-edit"]')

    // A name of blanks reaches the engine, whose refusal shows on the name field.
    await page.click('[data-automation-name]')
    await page.keyboard.type('   ')
    await page.click('[data-automation-save]')
    await page.getByText('Give the automation a name.').waitFor()

    await page.fill('[data-automation-name]', 'Browser missed call')
    await pickByPointer(page.locator('[data-automation-trigger] button').first(), option(page, 'A call is missed'))
    await pickByPointer(page.locator('[data-action-add] button').first(), option(page, 'Add a tag'))
    await page.click('[data-action-tag]')
    await page.keyboard.type('called-back')
    await pickByPointer(page.locator('[data-action-add] button').first(), option(page, 'Tell the team'))
    await page.click('[data-action-text]')
    await page.keyboard.type('Call {{name}} back today')
    expect(await page.locator('[data-action-card]').evaluateAll((cards) => cards.map((card) => card.getAttribute('data-action-type')))).toEqual([
      'add_tag',
      'notify',
    ])

    await page.click('[data-automation-save]')
    await waitForToast(page, 'Automation saved')
    await page.waitForURL(/\/automations\/\d+$/)
    const saved = (await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)).find((entry) => entry.name === 'Browser missed call')
    // Saved as it was left: off until the person turns it on.
    expect(saved).toMatchObject({
      enabled: false,
      trigger: { type: 'missed_call' },
      actions: [
        { type: 'add_tag', tag: 'called-back' },
        { type: 'notify', text: 'Call {{name}} back today' },
      ],
    })

    const lead = (await suite.desk.ask<LeadPage>('leads.list', { limit: 1, sort: '-updated_at' }, tokens.admin)).items[0]
    if (!lead) throw new Error('the sample has no lead')
    await page.locator('[data-test-lead] button').first().click()
    await page.getByPlaceholder('Name or phone').fill(lead.full_name)
    // Sample names repeat; the phone tells the lead apart.
    await clickInPanel(option(page, lead.full_name).filter({ hasText: lead.phone }))
    await page.click('[data-test-run]')
    const steps = page.locator('[data-test-result] [data-run-step]')
    await steps.nth(1).waitFor()
    const firstName = lead.full_name.split(' ')[0]
    const addressee = lead.owner_name ? lead.owner_name.split(' ')[0] : 'the team'
    const shown = await steps.evaluateAll((items) =>
      items.map((item) => [item.getAttribute('data-step-status'), item.querySelector('[data-step-label]')?.textContent?.trim()]),
    )
    expect(shown).toEqual([
      ['done', 'Tag: called-back'],
      ['done', `Tell ${addressee}: Call ${firstName} back today`],
    ])
    expect(await steps.first().textContent()).toContain('Done')
    // The run is listed under the automation too.
    await page.locator('[data-run-list]').nth(1).locator('[data-run-step]').nth(1).waitFor()
    await page.close()
  })

  it('lets an agent change an automation, as the engine does', async () => {
    const agent = await suite.desk.tokenOf(suite.account('agent').username)
    const first = (await suite.desk.ask<Automation[]>('automations.list', {}, agent))[0]
    if (!first) throw new Error('the sample has no automations')
    const page = await suite.open(agent, `/automations/${first.id}`)
    const name = page.locator('[data-automation-name]')
    await name.waitFor()
    await page.waitForFunction((wanted) => document.querySelector<HTMLInputElement>('[data-automation-name]')?.value === wanted, first.name)
    expect(await name.isEditable()).toBe(true)
    await name.click()
    await page.keyboard.press('End')
    await page.keyboard.type(' (agent)')
    await page.click('[data-automation-save]')
    await waitForToast(page, 'Automation saved')
    const saved = (await suite.desk.ask<Automation[]>('automations.list', {}, agent)).find((entry) => entry.id === first.id)
    expect(saved?.name).toBe(`${first.name} (agent)`)
    await page.close()
  })
})

describe('an automation without a step', () => {
  const noSteps = 'Add at least one step before switching the automation on.'

  it('is refused with a sentence when saved switched on, and nothing is stored', async () => {
    const page = await suite.open(tokens.admin, '/automations/new')
    await page.setViewportSize({ width: 1480, height: 920 })
    await page.waitForSelector('[data-page="automation-edit"]')
    await page.fill('[data-automation-name]', 'Browser empty automation')
    await pickByPointer(page.locator('[data-automation-trigger] button').first(), option(page, 'A call is missed'))
    expect(await page.locator('[data-action-card]').count()).toBe(0)
    await page.locator('[data-automation-enabled]').click()
    await page.click('[data-automation-save]')
    await page.getByText(noSteps).first().waitFor()
    expect(new URL(page.url()).pathname).toBe('/automations/new')
    const stored = await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)
    expect(stored.map((entry) => entry.name)).not.toContain('Browser empty automation')
    await page.close()
  })

  it('stays off with a sentence when switched on from the list', async () => {
    const off = await suite.desk.ask<Automation>(
      'automations.save',
      { automation: { name: 'Browser idle automation', enabled: false, trigger: { type: 'missed_call' }, actions: [] } },
      tokens.admin,
    )
    const page = await suite.open(tokens.admin, '/automations')
    const toggle = page.getByRole('switch', { name: /Browser idle automation/ })
    await toggle.click()
    await page.getByText(noSteps).first().waitFor()
    expect(await toggle.getAttribute('aria-checked')).toBe('false')
    const stored = (await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)).find((entry) => entry.id === off.id)
    expect(stored?.enabled).toBe(false)
    await page.close()
  })
})

describe('a new automation', () => {
  it('starts switched off, is saved so, and stays off when its first step is added', async () => {
    const page = await suite.open(tokens.admin, '/automations/new')
    await page.setViewportSize({ width: 1480, height: 920 })
    const enabled = page.getByRole('switch', { name: 'Switched on' })
    await enabled.waitFor()
    expect(await enabled.getAttribute('aria-checked')).toBe('false')

    await page.fill('[data-automation-name]', 'Browser stepless draft')
    await page.click('[data-automation-save]')
    await waitForToast(page, 'Automation saved')
    await page.waitForURL(/\/automations\/\d+$/)
    const stored = (await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)).find((entry) => entry.name === 'Browser stepless draft')
    expect(stored).toMatchObject({ enabled: false, actions: [] })

    const fresh = await suite.open(tokens.admin, '/automations/new')
    const freshSwitch = fresh.getByRole('switch', { name: 'Switched on' })
    await freshSwitch.waitFor()
    await pickByPointer(fresh.locator('[data-action-add] button').first(), option(fresh, 'Add a tag'))
    expect(await freshSwitch.getAttribute('aria-checked')).toBe('false')
    // A second step leaves the switch as the person left it.
    await freshSwitch.click()
    await pickByPointer(fresh.locator('[data-action-add] button').first(), option(fresh, 'Tell the team'))
    expect(await freshSwitch.getAttribute('aria-checked')).toBe('true')
    await page.close()
    await fresh.close()
  })
})

describe('a step with its required field empty', () => {
  const REQUIRED: Record<string, string> = {
    en: 'Fill this in before saving',
    ru: 'Заполните перед сохранением',
    uz: 'Saqlashdan oldin to‘ldiring',
  }
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  it.each(cases)('is marked and not saved, and the automation stays off, at $width px in $lang', async ({ width, lang }) => {
    const name = `Browser follow-up ${width} ${lang}`
    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/automations/new?lang=${lang}`)
    await page.waitForSelector('[data-page="automation-edit"] [data-automation-name]')
    const enabled = page.locator('[data-automation-enabled] [role="switch"]')
    await page.click('[data-automation-name]')
    await page.keyboard.type(name)
    // The second kind of step is a follow-up, whose title is required.
    await page.locator('[data-action-add] button').first().click()
    await clickInPanel(page.getByRole('option').nth(1))
    const card = page.locator('[data-action-card][data-action-type="create_task"]')
    await card.waitFor()
    expect(await enabled.getAttribute('aria-checked')).toBe('false')
    expect(await card.getAttribute('data-missing')).toBeNull()

    await page.click('[data-automation-save]')
    await page.locator('[data-action-card][data-missing="title"]').waitFor()
    const marked = page.locator('[data-action-card] .ui-field__error[role="alert"]')
    await marked.waitFor()
    expect((await marked.textContent())?.trim()).toBe(REQUIRED[lang])
    await page.locator('[data-steps-incomplete]').waitFor()
    await waitForSteadyLayout(page)
    await snapshot(page, `automation-step-required-${width}-${lang}`)
    expect(await sidewaysScrollers(page)).toEqual([])
    expect(new URL(page.url()).pathname).toBe('/automations/new')
    const before = await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)
    expect(before.map((entry) => entry.name)).not.toContain(name)

    await page.click('[data-action-title]')
    await page.keyboard.type('Call {{name}}')
    await page.locator('[data-action-card][data-missing]').waitFor({ state: 'detached' })
    await page.click('[data-automation-save]')
    await page.waitForURL(/\/automations\/\d+/)
    const stored = (await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)).find((entry) => entry.name === name)
    expect(stored).toMatchObject({ enabled: false, actions: [{ type: 'create_task', title: 'Call {{name}}' }] })
    await page.close()
  })
})

describe('the automation editor on every screen', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  it.each(cases)('keeps the heading, the switch and each step within $width px in $lang', async ({ width, lang }) => {
    const saved = await suite.desk.ask<Automation[]>('automations.list', {}, tokens.admin)
    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    for (const address of ['/automations/new', ...saved.map((entry) => `/automations/${entry.id}`)]) {
      await page.goto(`${suite.server.url}${address}?lang=${lang}`)
      await page.waitForSelector('[data-page="automation-edit"] [data-automation-name]')
      if (address.endsWith('/new')) {
        // A step added with the pointer: its picker and its ↑ ↓ 🗑 buttons must fit beside its number.
        await page.locator('[data-action-add] button').first().click()
        await clickInPanel(page.getByRole('option').nth(4))
        await page.locator('[data-action-card]').first().waitFor()
      } else {
        await page.waitForFunction(() => (document.querySelector<HTMLInputElement>('[data-automation-name]')?.value ?? '') !== '')
      }
      await waitForSteadyLayout(page)
      if (address.endsWith('/new')) await snapshot(page, `automation-new-${width}-${lang}`)
      else if (address === `/automations/${saved[0]?.id}`) await snapshot(page, `automation-saved-${width}-${lang}`)
      expect({ address, ...(await overflow(page)) }).toEqual({ address, page: 0, beyond: [] })
      // Each step's chosen kind reads whole, "Назначить ответственного" at 390 px too.
      expect(await cutTexts(page, '[data-action-type-picker] .ui-picker-trigger__text'), address).toEqual([])
      expect(await sidewaysScrollers(page), address).toEqual([])
      const drawn = [
        page.locator('.ui-header__title'),
        page.locator('[data-automation-enabled]'),
        ...(await page.locator('[data-action-card] :is([data-action-type-picker], button)').all()),
      ]
      for (const target of drawn) expect(onScreen(await boxOf(target), width), `${address}: ${target.toString()}`).toBe(true)
    }
    await page.close()
  })
})
