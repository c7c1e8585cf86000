import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  engineKnows,
  requireBuild,
  requireOperations,
  startEngine,
  startSampleSuite,
  submitSignIn,
  waitForToast,
  type Engine,
  type SampleAccount,
  type SampleSuite,
} from './harness'
import { boxOf, clippedTexts, onScreen, overlaps, settled, snapshot } from './measure'

// The lead panel and the new-lead dialog against the real engine, on the
// sample centre's team and pipeline.

interface Stage {
  key: string
  name: string
  kind: string
  position: number
}
interface LeadReply {
  lead: { id: number; stage_key: string; stage_name: string; lost_reason: string | null; full_name: string; phone: string }
}

let engine: Engine
let suite: SampleSuite
let admin: SampleAccount
let token: string
let stages: Stage[]

/** How long the form lets a complete phone rest before it asks for duplicates. */
const DUPLICATE_PAUSE_MS = 300

const ok = <T>(op: string, args: Record<string, unknown> = {}) => suite.desk.ask<T>(op, args, token)

beforeAll(async () => {
  requireBuild()
  engine = await startEngine({ sample: true })
  await requireOperations(engine, ['workspace.start_sample', 'leads.create', 'leads.get', 'leads.move', 'leads.duplicates'])
  suite = await startSampleSuite(engine)
  const accounts = suite.desk.accounts
  const first = accounts.find((account) => account.role === 'admin') ?? accounts[0]
  if (!first?.password) throw new Error('the sample offers no account to sign in with')
  admin = first
  token = await suite.desk.tokenOf(admin.username)
  stages = [...(await ok<{ stages: Stage[] }>('catalog.get')).stages].sort((a, b) => a.position - b.position)
})

afterAll(async () => {
  // A suite stops the engine it was given; without one the engine is still ours to stop.
  await (suite ? suite.stop() : engine?.stop())
})

/** Runs `work` while the sample's automation of that name is switched off, and switches it back on after. */
async function withAutomationOff<T>(name: string, work: () => Promise<T>): Promise<T> {
  const automation = (await ok<{ id: number; name: string }[]>('automations.list')).find((entry) => entry.name === name)
  if (!automation) throw new Error(`the sample has no automation named ${name}`)
  await ok('automations.toggle', { id: automation.id, enabled: false })
  try {
    return await work()
  } finally {
    await ok('automations.toggle', { id: automation.id, enabled: true })
  }
}

async function signedIn(address: string): Promise<Page> {
  // A session of an earlier flow would skip the sign-in page.
  const page = await suite.signedOut(1280)
  await page.goto(`${suite.server.url}/sign-in`)
  await submitSignIn(page, admin.username, admin.password)
  await page.waitForSelector('[data-side-nav]')
  await page.goto(`${suite.server.url}${address}`)
  await page.waitForSelector('[data-side-nav]')
  return page
}

const leadNow = (id: number) => ok<LeadReply>('leads.get', { id }).then((reply) => reply.lead)

describe('the lead panel against the engine', () => {
  it('opens a lead by the address, moves it on the stepper, and asks a loss its reason', async () => {
    const open = stages.filter((stage) => stage.kind === 'open')
    const lost = stages.find((stage) => stage.kind === 'lost')
    const next = open[1]
    if (!lost || !next) throw new Error('the sample pipeline needs two open stages and a lost one')
    const { lead } = await ok<LeadReply>('leads.create', { lead: { full_name: 'Madina Yusupova', phone: '+998901112233' } })

    const page = await signedIn(`/?lead=${lead.id}`)
    await page.waitForSelector(`[data-lead-panel="${lead.id}"] [data-lead-name]`)
    expect(await page.textContent('[data-lead-name]')).toBe('Madina Yusupova')

    await page.click(`[data-stage-stepper] [data-stage="${next.key}"]`)
    await page.waitForSelector(`[data-stage="${next.key}"][data-state="current"]`)
    await page.waitForSelector(`text=Moved to ${next.name}`)
    expect((await leadNow(lead.id)).stage_key).toBe(next.key)

    // Cancelling the reason keeps the stage.
    await page.click(`[data-stage-stepper] [data-stage="${lost.key}"]`)
    await page.waitForSelector('[data-confirm]')
    expect(await page.textContent('[data-confirm]')).toContain('Mark Madina Yusupova as lost?')
    await page.click('[data-confirm] button:has-text("Cancel")')
    await page.waitForSelector('[data-confirm]', { state: 'detached' })
    expect((await leadNow(lead.id)).stage_key).toBe(next.key)

    // A chip and a typed detail go together as the reason.
    await page.click(`[data-stage-stepper] [data-stage="${lost.key}"]`)
    await page.waitForSelector('[data-confirm]')
    await page.click('[data-confirm] button:has-text("Too expensive")')
    await page.fill('[data-confirm] textarea', 'twice the school’s fee')
    await page.click('[data-confirm-ok]')
    await page.waitForSelector('[data-lost-notice]')
    expect(await page.textContent('[data-lost-notice]')).toContain('Too expensive: twice the school’s fee')
    const moved = await leadNow(lead.id)
    expect([moved.stage_key, moved.lost_reason]).toEqual([lost.key, 'Too expensive: twice the school’s fee'])
    await page.close()
  })

  // A chip is stored as one key whatever language the closer reads, and
  // shown in each reader's language; the reports count it once.
  const CHIP = { en: 'Too expensive', ru: 'Слишком дорого', uz: 'Juda qimmat' } as const
  it.each(['en', 'ru', 'uz'] as const)('stores the chip picked in %s as its key and shows it in every language', async (lang) => {
    const lost = stages.find((stage) => stage.kind === 'lost')
    if (!lost) throw new Error('the sample pipeline needs a lost stage')
    const { lead } = await ok<LeadReply>('leads.create', { lead: { full_name: `Chip ${lang}`, phone: '+998901117744' } })
    const page = await signedIn(`/?lead=${lead.id}&lang=${lang}`)
    await page.waitForSelector(`[data-lead-panel="${lead.id}"] [data-lead-name]`)
    await page.click(`[data-stage-stepper] [data-stage="${lost.key}"]`)
    await page.waitForSelector('[data-confirm]')
    await page.click(`[data-confirm] button:has-text("${CHIP[lang]}")`)
    await page.click('[data-confirm-ok]')
    await page.waitForSelector('[data-lost-notice]')
    expect(await page.textContent('[data-lost-notice]')).toContain(CHIP[lang])
    expect((await leadNow(lead.id)).lost_reason).toBe('Too expensive')
    for (const reader of ['en', 'ru', 'uz'] as const) {
      await page.goto(`${suite.server.url}/?lead=${lead.id}&lang=${reader}`)
      await page.waitForSelector(`[data-lead-panel="${lead.id}"] [data-lost-notice]`)
      expect(await page.textContent('[data-lost-notice]'), reader).toContain(CHIP[reader])
    }
    const overview = await ok<{ lost_reasons: { reason: string; count: number }[] }>('reports.overview', { days: 7 })
    const reasons = overview.lost_reasons.map((entry) => entry.reason)
    expect(reasons).toContain('Too expensive')
    expect(reasons.filter((reason) => reason === CHIP.ru || reason === CHIP.uz)).toEqual([])
    await page.close()
  })

  it('refuses an incomplete phone, warns of a duplicate and creates the lead', async () => {
    const { lead: existing } = await ok<LeadReply>('leads.create', { lead: { full_name: 'Olim Nazarov', phone: '+998935557788' } })
    const page = await signedIn('/')
    const asked: string[] = []
    page.on('request', (request) => {
      const body = request.postData() ?? ''
      if (body.includes('"leads.duplicates"')) asked.push((JSON.parse(body) as { args: { phone: string } }).args.phone)
    })

    await page.click('[data-new-lead]')
    await page.waitForSelector('[data-lead-form]')
    await page.fill('[data-field="full_name"] input', 'Dilfuza Aminova')
    await page.fill('[data-field="phone"] input', '93 555 77 8')
    await page.click('[data-create-lead]')
    await page.waitForSelector('[data-field="phone"] .ui-field__error')
    expect(await page.textContent('[data-field="phone"] .ui-field__error')).toContain('The number is not complete: nine digits after +998.')
    // Were the form to ask about the incomplete number, it would ask once the
    // number has rested for its pause; a timer of the same pause set on the
    // page after that fires after it, and the next number is typed only then,
    // so such a question would come before the complete number's below.
    await page.evaluate((pause) => new Promise((done) => setTimeout(done, pause)), DUPLICATE_PAUSE_MS)
    expect(asked).toEqual([])

    await page.fill('[data-field="phone"] input', '93 555 77 88')
    // The completed number takes the error away at once.
    await page.waitForSelector('[data-field="phone"] .ui-field__error', { state: 'detached' })
    await page.waitForSelector('[data-duplicate-warning]')
    expect(await page.textContent('[data-duplicate-warning]')).toContain(`Already here: Olim Nazarov · ${existing.stage_name}`)
    expect(asked).toEqual(['+998935557788'])

    await page.fill('[data-field="phone"] input', '93 555 77 99')
    await page.waitForSelector('[data-duplicate-warning]', { state: 'detached' })
    await page.click('[data-create-lead]')
    await page.waitForSelector('[data-lead-form]', { state: 'detached' })
    await page.waitForFunction(() => new URL(location.href).searchParams.get('lead') !== null)
    const createdId = Number(new URL(page.url()).searchParams.get('lead'))
    await page.waitForSelector(`[data-lead-panel="${createdId}"] [data-lead-name]`)
    const created = await leadNow(createdId)
    expect([created.full_name, created.phone, created.stage_key]).toEqual(['Dilfuza Aminova', '+998935557799', 'new'])
    await page.waitForSelector('text=Lead created: Dilfuza Aminova')
    await page.close()
  })

  it('asks about the number before creating: a match not yet shown stops the first press', async () => {
    // The sample's generated families may already hold a Rustam Karimov.
    const sampleTwins = (await ok<{ total: number }>('leads.list', { q: 'Rustam Karimov' })).total
    await ok<LeadReply>('leads.create', { lead: { full_name: 'Rustam Karimov', phone: '+998935551212' } })
    const page = await signedIn('/')
    const ops: string[] = []
    page.on('request', (request) => {
      const op = (JSON.parse(request.postData() ?? '{}') as { op?: string }).op
      if (op === 'leads.duplicates' || op === 'leads.create') ops.push(op)
    })
    // The register's answer is held back until "Create lead" has been pressed.
    let answer = () => {}
    const held = new Promise<void>((done) => (answer = done))
    await page.route('**/call', async (route) => {
      if (route.request().postData()?.includes('"leads.duplicates"')) await held
      await route.fallback()
    })
    await page.click('[data-new-lead]')
    await page.waitForSelector('[data-lead-form]')
    await page.fill('[data-field="full_name"] input', 'Rustam Karimov')
    await page.fill('[data-field="phone"] input', '93 555 12 12')
    await page.click('[data-create-lead]')
    answer()
    await page.waitForSelector('[data-duplicate-warning]')
    expect(ops).toEqual(['leads.duplicates'])
    expect(await page.$('[data-lead-form]')).not.toBeNull()

    // Seen, the warning no longer stops the lead.
    await page.click('[data-create-lead]')
    await page.waitForSelector('[data-lead-form]', { state: 'detached' })
    // (The new twin refreshes the lead lists, the register's answer among them.)
    expect(ops.slice(0, 2)).toEqual(['leads.duplicates', 'leads.create'])
    expect(ops.filter((op) => op === 'leads.create')).toHaveLength(1)
    const twins = await ok<{ total: number }>('leads.list', { q: 'Rustam Karimov' })
    expect(twins.total).toBe(sampleTwins + 2)
    await page.close()
  })

  it('writes through the composer with the engine’s answer, and tells a lead that is gone', async () => {
    const { lead } = await ok<LeadReply>('leads.create', { lead: { full_name: 'Kamola Saidova', phone: '+998977001122' } })
    const page = await signedIn(`/leads?lead=${lead.id}`)
    await page.waitForSelector(`[data-lead-panel="${lead.id}"] [data-contact="sms"]`)
    await page.click('[data-contact="sms"]')
    await page.waitForSelector('[data-composer]')
    await page.fill('[data-composer] textarea', 'Assalomu alaykum! The trial lesson is on Saturday.')
    await page.click('[data-composer-send]')
    // Whatever the engine answers is what the desk shows: a sent message closes
    // the composer, a refusal stays in it in the engine's own words.
    await page.waitForFunction(() => document.querySelector('[data-composer-error]') !== null || document.querySelector('[data-composer]') === null)
    const refusal = await page.$('[data-composer-error]')
    if (!(await engineKnows(engine, 'messages.send'))) {
      expect((await refusal?.textContent())?.trim()).toBe('Unknown operation `messages.send`.')
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-composer]', { state: 'detached' })
    } else {
      // A new lead takes SMS, so the message goes and the composer closes itself.
      expect(refusal).toBeNull()
      await waitForToast(page, 'Message sent')
    }

    await page.click('[data-lead-close]')
    await page.waitForFunction(() => !new URL(location.href).searchParams.has('lead'))
    expect(new URL(page.url()).pathname).toBe('/leads')

    await page.goto(`${suite.server.url}/leads?lead=999999`)
    await page.waitForSelector('[data-lead-gone]')
    expect(await page.textContent('[data-lead-gone]')).toContain('This lead is no longer here')
    await page.close()
  })

  it('closes with a toast when the lead it shows is removed elsewhere', async () => {
    const { lead } = await ok<LeadReply>('leads.create', { lead: { full_name: 'Sardor Aliyev', phone: '+998977001144' } })
    const page = await signedIn(`/leads?lead=${lead.id}`)
    await page.waitForSelector(`[data-lead-panel="${lead.id}"] [data-contact="sms"]`)
    // Another window (or the sync, for a lead merged at the centre) removes it.
    await ok('leads.delete', { ids: [lead.id] })
    await waitForToast(page, 'This lead is no longer here')
    await page.waitForFunction(() => !new URL(location.href).searchParams.has('lead'))
    expect(await page.$(`[data-lead-panel="${lead.id}"]`)).toBeNull()
    expect(await page.$('[data-lead-gone]')).toBeNull()
    await page.close()
  })

  it('shows what to do next and drafts the message with LumoAI', async () => {
    // The sample's welcome texts every new lead, and a sample family answers an SMS at random some seconds
    // later: the answer would rightly make "Answer their message" the next action, whenever it came. This
    // lead is made while the welcome is off, so that only the call can come first.
    const lead = await withAutomationOff(
      'Welcome a new lead',
      async () => (await ok<LeadReply>('leads.create', { lead: { full_name: 'Nodira Azimova', phone: '+998977001133' } })).lead,
    )
    const page = await signedIn(`/leads?lead=${lead.id}`)
    await page.waitForSelector(`[data-lead-panel="${lead.id}"] [data-lead-advice]`)
    const advice = (await page.textContent('[data-lead-advice]')) ?? ''
    expect(advice).toContain('Nodira Azimova has not chosen a course yet. In New since today; ')
    expect(advice).toContain('Call within five minutes')
    expect(advice).toContain('Best time to reach them: Weekdays')

    await page.click('[data-contact="sms"]')
    await page.waitForSelector('[data-composer]')
    await page.click('[data-composer-draft-button]')
    await page.waitForSelector('[data-draft-source="local"]')
    const body = await page.inputValue('[data-composer] textarea')
    expect(body.startsWith('Hello, Nodira. ')).toBe(true)
    expect(body).toContain('our courses')
    expect((await page.textContent('[data-draft-source]'))?.trim()).toBe('LumoAI wrote this draft on this computer. Read it through before sending.')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-composer]', { state: 'detached' })

    // The next best action of a new lead starts the call.
    await page.click('[data-advice-action]')
    await page.waitForFunction((id) => location.pathname === `/calls/live/${id}`, lead.id)
    await page.close()
  })
})

describe('the lead sheet on every screen', () => {
  const minutes = { en: /\d+ minutes?$/, ru: /\d+ минут[уы]?$/, uz: /\d+ daqiqa$/ } as const
  const cases = [390, 1480].flatMap((width) => (['en', 'ru', 'uz'] as const).map((lang) => ({ width, lang })))

  it.each(cases)(
    'reads its stages whole and its time in minutes, and news after a stage move leaves the whole sheet clear at $width px in $lang',
    async ({ width, lang }) => {
      const next = stages.filter((stage) => stage.kind === 'open')[1]
      if (!next) throw new Error('the sample pipeline needs two open stages')
      const { lead } = await ok<LeadReply>('leads.create', { lead: { full_name: `Toast ${width} ${lang}`, phone: '+998901112244' } })
      const page = await suite.open(token, '/')
      await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
      await page.goto(`${suite.server.url}/?lead=${lead.id}&lang=${lang}`)
      const panel = page.locator(`[data-lead-panel="${lead.id}"]`)
      await panel.locator('[data-lead-name]').waitFor()
      await settled(page)
      expect(await clippedTexts(page, '[data-stage-stepper] .stepper__name')).toEqual([])
      // Created a moment ago: in its stage for minutes, not for an hour.
      expect(await panel.locator('.lead-stage__time').textContent()).toMatch(minutes[lang])
      await panel.locator(`[data-stage-stepper] [data-stage="${next.key}"]`).click()
      await page.waitForSelector(`[data-stage="${next.key}"][data-state="current"]`)
      await page.locator('[data-toast-id]').first().waitFor()
      await settled(page)
      await snapshot(page, `lead-sheet-toast-${width}-${lang}`)
      const clear = [panel.locator('[data-lead-name]'), panel.locator('[data-lead-menu]'), panel.locator('[data-lead-close]')]
      const targets = await Promise.all(clear.map((target) => boxOf(target)))
      // Nothing of the sheet is covered, neither its head nor the facts being read, and the news reads whole on screen.
      const sheet = await boxOf(page.locator(width < 768 ? '.ui-sheet[data-state="open"]' : '.ui-drawer[data-state="open"]'))
      const height = page.viewportSize()?.height ?? 0
      for (const toast of await page.locator('[data-toast-id]').all()) {
        const box = await boxOf(toast)
        expect(targets.map((target) => overlaps(box, target))).toEqual([false, false, false])
        expect(overlaps(box, sheet)).toBe(false)
        expect(onScreen(box, width) && box.y >= 0 && box.y + box.height <= height).toBe(true)
      }
      // A toast the poll brings meanwhile grows into its place: the newest is read once it has.
      const newest = page.locator('[data-toast-id]').last()
      await expect.poll(() => newest.evaluate((toast) => toast.scrollHeight <= toast.clientHeight + 1), { timeout: 10_000 }).toBe(true)
      // The close button is reached by the pointer, not by the toast.
      await panel.locator('[data-lead-close]').click()
      await page.waitForSelector(`[data-lead-panel="${lead.id}"]`, { state: 'detached' })
      await page.close()
    },
  )
})
