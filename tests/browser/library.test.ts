import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForSteadyLayout } from './harness'
import { textContrasts } from './measure'
import { pickByPointer } from './pointer'

// The library against the real engine: a template written, previewed, saved
// and duplicated; a script written step by step and saved; an agent who may
// only read a script.

interface Template {
  id: number
  name: string
  channel: string
  subject: string | null
  body: string
}
interface Script {
  id: number
  name: string
  steps: { title: string; say: string; tip: string | null; expects: string | null }[]
  objections: { trigger: string; reply: string; tip: string | null }[]
}

const suite = sampleSuiteForFlows(['admin', 'agent'])
const { tokens } = suite

const toastText = (page: Page) => page.$$eval('[data-toast-id]', (toasts) => toasts.map((toast) => toast.textContent ?? '').join('\n'))

describe('the library against the engine', () => {
  it('writes an SMS template with a placeholder at the cursor, previews it for the sample family, saves and duplicates it', async () => {
    const page = await suite.open(tokens.agent, '/library?channel=sms')
    await page.waitForSelector('[data-template-card]')
    const smsCards = await page.$$('[data-template-card]')
    const smsTemplates = (await suite.desk.ask<Template[]>('templates.list', {}, tokens.agent)).filter((template) => template.channel === 'sms')
    expect(smsCards.length).toBe(smsTemplates.length)

    await page.click('[data-new-template]')
    await page.waitForSelector('[data-template-editor]')
    expect(await page.$eval('[data-template-channel] [data-state="checked"]', (el) => el.textContent?.trim())).toContain('SMS')
    expect(await page.$('[data-template-subject]')).toBeNull()

    // Saving blank marks both fields in their own words and sends nothing.
    await page.click('[data-template-save]')
    const editorText = await page.textContent('[data-template-editor]')
    expect(editorText).toContain('Give the template a name.')
    expect(editorText).toContain('Write the text of the message.')

    await page.fill('[data-template-name]', 'Trial reminder by SMS')
    await page.fill('[data-template-body]', 'Hello , see you at the trial')
    // The cursor sits after "Hello ": the placeholder goes there, not at the end.
    await page.$eval('[data-template-body]', (area) => (area as HTMLTextAreaElement).setSelectionRange(6, 6))
    await page.click('[data-insert="name"]')
    expect(await page.inputValue('[data-template-body]')).toBe('Hello {{name}}, see you at the trial')
    expect(await page.$eval('[data-template-body]', (area) => (area as HTMLTextAreaElement).selectionStart)).toBe(14)
    expect(await page.textContent('[data-preview-body]')).toBe('Hello Redura, see you at the trial')
    expect(await page.textContent('[data-sms-counter]')).toBe('34 characters · sent as 1 SMS')

    await page.fill('[data-template-body]', `Салом {{name}} ${'a'.repeat(60)}`)
    expect(await page.textContent('[data-sms-counter]')).toBe('73 characters · sent as 2 SMS · letters outside the basic alphabet, 67 per SMS')
    await page.fill('[data-template-body]', 'Hello {{name}}, see you at the trial')

    await page.click('[data-template-save]')
    await page.waitForSelector('[data-template-editor]', { state: 'detached' })
    expect(await toastText(page)).toContain('Template saved')
    const saved = (await suite.desk.ask<Template[]>('templates.list', {}, tokens.agent)).find((template) => template.name === 'Trial reminder by SMS')
    expect(saved).toMatchObject({ channel: 'sms', subject: null, body: 'Hello {{name}}, see you at the trial' })

    await page.click(`[data-template-card="${saved!.id}"]`)
    await page.waitForSelector('[data-template-duplicate]')
    await page.click('[data-template-duplicate]')
    expect(await page.inputValue('[data-template-name]')).toBe('Trial reminder by SMS (copy)')
    expect(await page.$('[data-template-delete]')).toBeNull()
    await page.click('[data-template-save]')
    await page.waitForSelector('[data-template-editor]', { state: 'detached' })
    const names = (await suite.desk.ask<Template[]>('templates.list', {}, tokens.agent)).map((template) => template.name)
    expect(names.filter((name) => name.startsWith('Trial reminder by SMS'))).toEqual(['Trial reminder by SMS', 'Trial reminder by SMS (copy)'])

    // The search reads the name, the subject and the text, in any letter case, within the chosen channel.
    const matching = (await suite.desk.ask<Template[]>('templates.list', {}, tokens.agent)).filter(
      (template) => template.channel === 'sms' && `${template.name} ${template.subject ?? ''} ${template.body}`.toLowerCase().includes('see you at'),
    )
    expect(matching.length).toBeGreaterThanOrEqual(2)
    await page.fill('input[data-template-search]', 'SEE YOU AT')
    await page.waitForFunction((n) => document.querySelectorAll('[data-template-card]').length === n, matching.length)
    await page.close()
  })

  it('opens a list with the first click that leaves the empty name, without moving the fields under the pointer', async () => {
    const page = await suite.open(tokens.agent, '/library?channel=sms')
    await page.click('[data-new-template]')
    const editor = page.locator('[data-template-editor]')
    await editor.waitFor()
    await editor.locator('[data-template-name]').click()
    const purpose = editor.getByRole('button', { name: /^What it is for/ })
    const before = await purpose.boundingBox()

    // The one click both leaves the name (which then asks for one) and opens the list.
    await pickByPointer(purpose, page.getByRole('option').filter({ has: page.getByText('Payment', { exact: true }) }))
    await expect.poll(() => purpose.textContent()).toContain('Payment')
    expect(await editor.textContent()).toContain('Give the template a name.')
    expect(await purpose.boundingBox()).toEqual(before)
    await page.close()
  })

  it('writes a new script step by step, refuses it without a line, and saves it under its own address', async () => {
    const page = await suite.open(tokens.admin, '/library/scripts')
    await page.waitForSelector('[data-script-card]')
    await page.click('[data-new-script]')
    await page.waitForSelector('[data-script-name]')
    expect(new URL(page.url()).pathname).toBe('/library/scripts/new')

    await page.fill('[data-script-name]', 'Open day invitation')
    await page.click('[data-script-save]')
    await page.waitForFunction(() => document.body.textContent?.includes('Write the line of at least one step.'))
    // The toast says it, and the first step's line is marked.
    expect(await page.textContent('[data-step="0"]')).toContain('Write the line of at least one step.')

    await page.fill('[data-step="0"] [data-step-title]', ' Greeting ')
    await page.fill('[data-step="0"] [data-step-say]', 'Good afternoon, {{name}}! This is {{manager}} from {{centre}}.')
    await page.fill('[data-step="0"] [data-step-tip]', '   ')
    expect(await page.textContent('[data-script-preview] [data-step-say]')).toMatch(/^Good afternoon, Redura! This is \S+ from .+\.$/)
    await page.click('[data-step-add]')
    await page.fill('[data-step="1"] [data-step-say]', 'Is {{school}} far from us?')
    expect(await page.textContent('[data-script-preview] [data-step-say]')).toBe('Is {{school}} far from us?')
    expect(await page.textContent('[data-script-preview] [data-step-position]')).toContain('Step 2 of 2')
    await page.click('[data-step="1"] [data-step-up]')
    expect(await page.inputValue('[data-step="0"] [data-step-say]')).toBe('Is {{school}} far from us?')
    await page.click('[data-step="0"] [data-step-down]')

    await page.click('[data-objection-add]')
    await page.click('[data-objection-add]')
    await page.fill('[data-objection="1"] [data-objection-reply]', 'We run a shuttle from the metro.')
    await page.click('[data-script-save]')
    await page.waitForFunction(() => /^\/library\/scripts\/\d+$/.test(location.pathname))
    expect(await toastText(page)).toContain('Script saved')
    expect(await page.$('[data-confirm-dialog], [role="alertdialog"]')).toBeNull()

    const id = Number(new URL(page.url()).pathname.split('/').pop())
    const script = await suite.desk.ask<Script>('scripts.get', { id }, tokens.admin)
    expect(script.name).toBe('Open day invitation')
    expect(script.steps.map((step) => [step.title, step.say, step.tip])).toEqual([
      ['Greeting', 'Good afternoon, {{name}}! This is {{manager}} from {{centre}}.', null],
      ['', 'Is {{school}} far from us?', null],
    ])
    expect(script.objections.map((objection) => [objection.trigger, objection.reply])).toEqual([['', 'We run a shuttle from the metro.']])
    await page.close()
  })

  it('shows an agent a script to read only, without a save bar or a leave question', async () => {
    const [first] = await suite.desk.ask<Script[]>('scripts.list', {}, tokens.agent)
    const page = await suite.open(tokens.agent, `/library/scripts/${first!.id}`)
    await page.waitForSelector('[data-script-read-only]')
    expect(await page.$eval('[data-script-name]', (input) => (input as HTMLInputElement).disabled)).toBe(true)
    expect(await page.$$eval('textarea[data-step-say]', (areas) => areas.every((area) => (area as HTMLTextAreaElement).disabled))).toBe(true)
    expect(await page.$('[data-script-save]')).toBeNull()
    expect(await page.$('[data-step-add]')).toBeNull()
    await page.click('a[href="/library/scripts"]')
    await page.waitForFunction(() => location.pathname === '/library/scripts')
    await page.close()
  })

  it('asks before leaving unsaved changes, stays when declined, and deletes a script without asking again', async () => {
    const created = await suite.desk.ask<Script>('scripts.save', { script: { name: 'Spare script', steps: [{ say: 'Hello' }] } }, tokens.admin)
    const page = await suite.open(tokens.admin, `/library/scripts/${created.id}`)
    await page.waitForSelector('[data-script-name]')
    await page.fill('[data-script-name]', 'Spare script, renamed')
    await page.waitForSelector('[data-unsaved-bar] [data-script-discard]')

    await page.click('a[href="/library/scripts"]')
    await page.waitForSelector('[data-confirm]')
    expect(await page.textContent('[data-confirm]')).toContain('Leave without saving?')
    await page.click('[data-confirm] button:not([data-confirm-ok])')
    await page.waitForSelector('[data-confirm]', { state: 'detached' })
    expect(new URL(page.url()).pathname).toBe(`/library/scripts/${created.id}`)

    await page.click('[data-script-discard]')
    expect(await page.inputValue('[data-script-name]')).toBe('Spare script')
    await page.click('[data-script-delete]')
    await page.waitForSelector('[data-confirm]')
    expect(await page.textContent('[data-confirm]')).toContain('Delete “Spare script”?')
    await page.click('[data-confirm-ok]')
    await page.waitForFunction(() => location.pathname === '/library/scripts')
    expect(await toastText(page)).toContain('Script deleted')
    const left = await suite.desk.ask<Script[]>('scripts.list', {}, tokens.admin)
    expect(left.some((script) => script.id === created.id)).toBe(false)
    await page.close()
  })

  it('says so when a script no longer exists', async () => {
    const page = await suite.open(tokens.admin, '/library/scripts/999')
    await page.waitForSelector('[data-script-missing]')
    expect(await page.textContent('[data-script-missing]')).toContain('This script no longer exists.')
    await page.close()
  })
})

describe('a script an agent may only read', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  it.each(cases)('says whether it is in use at 4.5:1 or more at $width px in $lang', async ({ width, lang }) => {
    const [first] = await suite.desk.ask<Script[]>('scripts.list', {}, tokens.agent)
    const page = await suite.open(tokens.agent, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/library/scripts/${first!.id}?lang=${lang}`)
    await page.waitForSelector('[data-script-read-only]')
    const texts = '[data-script-active] :is(.ui-switch__label, .ui-switch__description)'
    await page.locator(texts).first().waitFor()
    await waitForSteadyLayout(page)
    const measured = await textContrasts(page, texts)
    expect(measured).toHaveLength(2)
    expect(measured.filter((entry) => entry.ratio < 4.5)).toEqual([])
    await page.close()
  })
})
