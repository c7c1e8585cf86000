import { beforeAll, describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForToast } from './harness'
import { clickInPanel, pickByPointer, tokenColour, type PanelLook } from './pointer'

// Lists, pickers and menus opened from dialogs, the lead drawer and the top
// bar, picked with the pointer the way a person picks them: each panel must be
// drawn above whatever opened it, look like the kit's panels in both themes,
// and the choice must reach the engine.

interface Named {
  id: number
  name: string
  active?: boolean
}
interface Member {
  id: number
  full_name: string
  role: string
}
interface Lead {
  id: number
  full_name: string
  course_id: number | null
  source_id: number | null
  owner_id: number | null
  language: string
}
interface Task {
  id: number
  title: string
  kind: string
  assignee_id: number
  lead_id: number | null
  due_at: string
}

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite
let courses: Named[] = []
let sources: Named[] = []
let team: Member[] = []

const ok = <T>(op: string, args: Record<string, unknown> = {}) => suite.desk.ask<T>(op, args, tokens.admin)

beforeAll(async () => {
  const catalog = await ok<{ courses: Named[]; sources: Named[] }>('catalog.get')
  courses = catalog.courses.filter((course) => course.active !== false)
  sources = catalog.sources.filter((source) => source.active !== false)
  team = await ok<Member[]>('users.list')
})

async function desk(address: string): Promise<Page> {
  const page = await suite.open(tokens.admin, address)
  await page.setViewportSize({ width: 1480, height: 920 })
  return page
}

/** The option of an open list whose own label is exactly the text. */
const option = (page: Page, label: string): Locator => page.getByRole('option').filter({ has: page.getByText(label, { exact: true }) })

const startingWith = (text: string) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`)

/** The menu item whose text starts with the label (a description may follow it). */
const menuItem = (page: Page, label: string): Locator => page.locator('[role^="menuitem"]').filter({ hasText: startingWith(label) })

/** The trigger of a labelled select in the dialog; its name goes on with the chosen option. */
const select = (scope: Locator, label: string): Locator => scope.getByRole('button', { name: startingWith(label) })

const last = <T>(list: T[]): T => {
  const found = list.at(-1)
  if (found === undefined) throw new Error('the sample has none')
  return found
}

/** Every pick drew its panel on top, on the theme's surface, with a shadow and rounded corners. */
async function expectKitPanels(page: Page, looks: PanelLook[]): Promise<void> {
  const surface = await tokenColour(page, '--c-surface')
  for (const look of looks) {
    expect(look).toMatchObject({ onTop: true, background: surface })
    expect(look.shadow).not.toBe('none')
    expect(look.radius).not.toBe('0px')
  }
}

describe('floating panels picked with the pointer', () => {
  it('creates a lead with the course, source, owner and language picked in the New lead dialog', async () => {
    const course = last(courses)
    const source = last(sources)
    const owner = last(team.filter((member) => member.role !== 'admin'))
    const page = await desk('/leads')
    await page.click('[data-new-lead]')
    const dialog = page.getByRole('dialog')
    await dialog.locator('[data-field="full_name"] input').fill('Nodira Tanlova')
    await dialog.locator('[data-field="phone"] input').fill('90 444 12 21')

    // The course list as a person sees it once it has opened.
    await select(dialog, 'Course').click()
    await option(page, course.name).waitFor()
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-reka-popper-content-wrapper]')].every((panel) =>
        panel.getAnimations({ subtree: true }).every((animation) => animation.playState !== 'running'),
      ),
    )
    const looks = [await clickInPanel(option(page, course.name))]

    const picks: [string, string][] = [
      ['Source', source.name],
      ['Owner', owner.full_name],
      ['Language', 'Russian'],
    ]
    for (const [field, choice] of picks) {
      looks.push(await pickByPointer(select(dialog, field), option(page, choice)))
      await expect.poll(() => select(dialog, field).textContent()).toContain(choice)
    }
    await expect.poll(() => select(dialog, 'Course').textContent()).toContain(course.name)
    await expectKitPanels(page, looks)

    await dialog.locator('[data-create-lead]').click()
    await page.waitForFunction(() => new URL(location.href).searchParams.get('lead') !== null)
    const id = Number(new URL(page.url()).searchParams.get('lead'))
    const { lead } = await ok<{ lead: Lead }>('leads.get', { id })
    expect([lead.full_name, lead.course_id, lead.source_id, lead.owner_id, lead.language]).toEqual([
      'Nodira Tanlova',
      course.id,
      source.id,
      owner.id,
      'ru',
    ])
    await page.close()
  })

  it('hands a lead to another owner from the picker in the lead drawer', async () => {
    const { lead } = await ok<{ lead: Lead }>('leads.create', { lead: { full_name: 'Sardor Egasiz', phone: '+998904441222' } })
    const owner = team.filter((member) => member.role !== 'admin')[0]
    if (!owner) throw new Error('the sample has no agent')
    const page = await desk(`/leads?lead=${lead.id}`)
    const section = page.locator(`[data-lead-panel="${lead.id}"] [data-lead-owner]`)
    await expectKitPanels(page, [await pickByPointer(select(section, 'Whose lead it is'), option(page, owner.full_name))])
    await expect.poll(async () => (await ok<{ lead: Lead }>('leads.get', { id: lead.id })).lead.owner_id).toBe(owner.id)
    await page.close()
  })

  it('adds a follow-up with the kind, assignee, lead, day and time picked in the dialog', async () => {
    const { lead } = await ok<{ lead: Lead }>('leads.create', { lead: { full_name: 'Gulnoza Kuzatova', phone: '+998904441333' } })
    const assignee = last(team.filter((member) => member.role !== 'admin'))
    const page = await desk('/tasks')
    await page.click('[data-tasks-add]')
    const dialog = page.getByRole('dialog')
    await dialog.locator('[data-task-title]').fill('Send the timetable')

    const looks = [
      await pickByPointer(select(dialog, 'Kind'), option(page, 'Meeting')),
      await pickByPointer(select(dialog, 'Who does it'), option(page, assignee.full_name)),
    ]
    // The lead is found by typing into the list's own search box.
    await dialog.locator('[data-task-lead-picker] button').first().click()
    await page.getByPlaceholder('Name or phone').fill('Kuzatova')
    looks.push(await clickInPanel(option(page, 'Gulnoza Kuzatova')))

    // A day of next month, then a time.
    await dialog.locator('.ui-date-time__day button').first().click()
    looks.push(await clickInPanel(page.getByRole('button', { name: 'Next month' })))
    const day = page.locator('[data-day$="-15"]:not([data-outside])')
    const dayText = await day.getAttribute('data-day')
    looks.push(await clickInPanel(day))
    looks.push(await pickByPointer(dialog.locator('.ui-date-time__time button').first(), page.locator('[data-time="14:30"]')))
    await expectKitPanels(page, looks)

    await dialog.locator('[data-task-save]').click()
    await waitForToast(page, 'Send the timetable')
    const tasks = await ok<Task[]>('tasks.list', { scope: 'all' })
    const task = tasks.find((entry) => entry.title === 'Send the timetable')
    expect(task).toMatchObject({ kind: 'meeting', assignee_id: assignee.id, lead_id: lead.id })
    expect(task?.due_at.slice(0, 10)).toBe(dayText)
    await page.close()
  })

  it('saves a source with the kind picked in the settings dialog', async () => {
    const page = await desk('/settings/sources')
    await page.click('[data-source-add]')
    const dialog = page.getByRole('dialog')
    await dialog.locator('[data-source-name]').fill('Open day flyers')
    await expectKitPanels(page, [await pickByPointer(select(dialog, 'Kind'), option(page, 'Offline'))])
    await dialog.locator('[data-source-save]').click()
    await dialog.waitFor({ state: 'detached' })
    const catalog = await ok<{ sources: (Named & { kind: string })[] }>('catalog.get')
    expect(catalog.sources.find((source) => source.name === 'Open day flyers')?.kind).toBe('offline')
    await page.close()
  })

  it('assigns the selected leads from the bulk menu, and edits a follow-up from its row menu', async () => {
    const agent = last(team.filter((member) => member.role !== 'admin'))
    const ids: number[] = []
    for (const [index, phone] of ['+998904441401', '+998904441402'].entries()) {
      ids.push((await ok<{ lead: Lead }>('leads.create', { lead: { full_name: `Bahodir Ommaviy ${index + 1}`, phone } })).lead.id)
    }
    const page = await desk('/leads?q=Ommaviy')
    await page.waitForFunction(() => document.querySelectorAll('[data-leads-page] tr[data-row]').length === 2)
    await page.click('[data-leads-page] thead .ui-check')
    const looks = [await pickByPointer(page.locator('[data-bulk="assign"]'), menuItem(page, agent.full_name))]
    await waitForToast(page, agent.full_name)
    for (const id of ids) expect((await ok<{ lead: Lead }>('leads.get', { id })).lead.owner_id).toBe(agent.id)

    const due = new Date(Date.now() - 3_600_000).toISOString().replace(/\.\d+Z$/, 'Z')
    const task = await ok<Task>('tasks.create', { task: { title: 'Bring the certificate', due_at: due, kind: 'other' } })
    await page.goto(`${suite.server.url}/tasks`)
    const row = page.locator(`[data-task-row="${task.id}"]`)
    looks.push(await pickByPointer(row.getByRole('button', { name: 'More' }), menuItem(page, 'Edit')))
    await expect.poll(() => page.locator('[data-task-title]').inputValue()).toBe('Bring the certificate')
    await expectKitPanels(page, looks)
    await page.close()
  })

  it('switches the theme from a submenu of the account menu, and the language from its menu', async () => {
    const page = await desk('/')
    const light = await tokenColour(page, '--c-surface')
    const appearance = await pickByPointer(page.locator('[data-account]'), menuItem(page, 'Appearance'))
    const dark = await clickInPanel(menuItem(page, 'Dark'))
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    expect(appearance.background).toBe(light)
    // Opened again, the panel is drawn on the dark surface.
    const again = await pickByPointer(page.locator('[data-account]'), menuItem(page, 'Appearance'))
    await expectKitPanels(page, [again])
    expect(again.background).not.toBe(light)
    await clickInPanel(menuItem(page, 'Light'))
    await page.waitForFunction(() => document.documentElement.dataset.theme !== 'dark')
    expect(dark.onTop).toBe(true)

    await pickByPointer(page.locator('[data-language]'), menuItem(page, 'Русский'))
    await page.waitForFunction(() => document.documentElement.lang === 'ru')
    await pickByPointer(page.locator('[data-language]'), menuItem(page, 'English'))
    await page.waitForFunction(() => document.documentElement.lang === 'en')
    await page.close()
  })

  const otherDialogs: {
    dialog: string
    address: () => Promise<string>
    opener: string
    /** A field typed first, as a person fills the form from the top. */
    typed?: [string, string]
    picks: [string, string | null][]
  }[] = [
    {
      dialog: 'the template editor',
      address: () => Promise.resolve('/library?channel=sms'),
      opener: '[data-new-template]',
      typed: ['[data-template-name]', 'Fee reminder'],
      picks: [
        ['What it is for', 'Payment'],
        ['Language', 'English'],
      ],
    },
    {
      dialog: 'the message composer',
      address: async () => {
        const { lead } = await ok<{ lead: Lead }>('leads.create', { lead: { full_name: 'Zarina Xabarova', phone: '+998904441555' } })
        return `/leads?lead=${lead.id}`
      },
      opener: '[data-contact="sms"]',
      // Whichever template the list offers first.
      picks: [['Template', null]],
    },
  ]

  it.each(otherDialogs)('takes the choices picked in the selects of $dialog', async ({ address, opener, typed, picks }) => {
    const page = await desk(await address())
    await page.click(opener)
    const dialog = page.getByRole('dialog')
    if (typed) await dialog.locator(typed[0]).fill(typed[1])
    const looks: PanelLook[] = []
    for (const [field, choice] of picks) {
      const trigger = select(dialog, field)
      await trigger.click()
      const target = choice === null ? page.getByRole('option').first() : option(page, choice)
      const label = choice ?? (await target.locator('.ui-option-list__label').textContent()) ?? ''
      looks.push(await clickInPanel(target))
      await expect.poll(() => trigger.textContent()).toContain(label)
    }
    await expectKitPanels(page, looks)
    await page.close()
  })
})
