import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { userFixture } from '../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import taskTexts from '../texts/tasks/en'
import { openTaskDialog, useDialogStore } from '../api/actions'
import { useCrmStore } from '../api/crm'
import type { User } from '../api/types'
import type { Task } from './types'

const sent: { op: string; args: unknown }[] = []
let allTasks: Task[] = []
vi.mock('../api/engineApi', () => {
  const record = (op: string, args: unknown, reply: unknown) => {
    sent.push({ op, args })
    return Promise.resolve(reply)
  }
  return {
    engineApi: {
      tasks: {
        list: (filters: unknown) => record('tasks.list', filters, allTasks),
        get: (id: number) =>
          record(
            'tasks.get',
            id,
            allTasks.find((task) => task.id === id),
          ),
        create: (task: Record<string, unknown>) => record('tasks.create', task, { id: 99, ...task }),
        update: (id: number, patch: unknown) => record('tasks.update', { id, patch }, { id }),
      },
      leads: {
        get: (id: number) => record('leads.get', id, { lead: { id, full_name: 'Madina Yusupova', phone: '+998901234567' } }),
        list: (filters: unknown) => record('leads.list', filters, { items: [], total: 0 }),
      },
    },
  }
})

const { default: TaskDialog } = await import('./components/TaskDialog.vue')
const { default: DateTimeField } = await import('@kit/picker/DateTimeField.vue')

const ADMIN: User = userFixture(1, { username: 'dilnoza', full_name: 'Dilnoza Karimova', role: 'admin', active: true, title: 'Head' })
const AGENT: User = userFixture(2, { username: 'aziz', full_name: 'Aziz Rakhimov', role: 'agent', active: true, title: 'Manager' })

function openedTask(overrides: Partial<Task> = {}): Task {
  return {
    id: 7,
    lead_id: null,
    assignee_id: AGENT.id,
    created_by: AGENT.id,
    title: 'Send the timetable',
    kind: 'meeting',
    priority: 'high',
    due_at: '2026-12-09T05:00:00Z',
    done_at: null,
    note: 'After lunch',
    created_at: '2026-12-01T00:00:00Z',
    lead_name: null,
    lead_phone: null,
    assignee_name: AGENT.full_name,
    ...overrides,
  }
}

beforeEach(async () => {
  sent.length = 0
  allTasks = []
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...taskTexts }))
  await loadLanguage('en')
  // 14:03 on 8 December on the centre's clock.
  vi.spyOn(Date, 'now').mockReturnValue(Date.parse('2026-12-08T09:03:00Z'))
})

const mounted: { unmount: () => void }[] = []
async function closeAll() {
  useDialogStore().taskDialog.open = false
  await flushPromises()
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
}
afterEach(closeAll)

async function mountAs(user: User, options: Parameters<typeof openTaskDialog>[0] = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const crm = useCrmStore()
  crm.user = user
  crm.catalog = { stages: [], sources: [], courses: [], users: [ADMIN, AGENT] }
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } })
  const wrapper = mount(TaskDialog, {
    global: { plugins: [pinia, [VueQueryPlugin, { queryClient }]] },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  openTaskDialog(options)
  // The dialog's headless widgets arrive on first use.
  await vi.waitFor(
    () => {
      if (!document.body.querySelector('[data-task-dialog], [data-task-dialog-loading]')) throw new Error('no dialog yet')
    },
    { timeout: 10_000 },
  )
  await flushPromises()
  return wrapper
}

const $ = (selector: string) => document.body.querySelector<HTMLElement>(selector)

async function typeTitle(text: string) {
  const input = $('[data-task-title] input') ?? $('input[data-task-title]')
  if (!input) throw new Error('no title input')
  ;(input as HTMLInputElement).value = text
  input.dispatchEvent(new Event('input'))
  await flushPromises()
}

async function click(selector: string, times = 1) {
  for (let i = 0; i < times; i++) $(selector)?.click()
  await flushPromises()
}

const created = () => sent.filter((call) => call.op === 'tasks.create').map((call) => call.args as Record<string, unknown>)

describe('TaskDialog', () => {
  it.each([
    ['2h', '2026-12-08T11:05:00Z'],
    ['tomorrow', '2026-12-09T05:00:00Z'],
    ['3d', '2026-12-11T05:00:00Z'],
    ['week', '2026-12-15T05:00:00Z'],
  ])('the chip %s sends its due time', async (choice, due) => {
    await mountAs(AGENT)
    await typeTitle('Call back')
    await click(`[data-due-choice="${choice}"]`)
    expect($(`[data-due-choice="${choice}"]`)?.getAttribute('aria-checked')).toBe('true')
    await click('[data-task-save]')
    expect(created()).toEqual([
      { title: 'Call back', kind: 'follow_up', priority: 'normal', due_at: due, note: '', assignee_id: AGENT.id, lead_id: null },
    ])
  })

  it('starts at "Tomorrow 10:00", and a hand-picked time clears the chip', async () => {
    const wrapper = await mountAs(AGENT)
    expect($('[data-due-choice="tomorrow"]')?.getAttribute('aria-checked')).toBe('true')
    wrapper.findComponent(DateTimeField).vm.$emit('update:modelValue', '2026-12-20T07:30:00Z')
    await flushPromises()
    expect(document.body.querySelectorAll('[data-due-choice][aria-checked="true"]')).toHaveLength(0)
    await typeTitle('  Ask about the decision  ')
    await click('[data-task-save]')
    expect(created()[0]).toMatchObject({ title: 'Ask about the decision', due_at: '2026-12-20T07:30:00Z' })
  })

  it('shows both field errors and sends nothing without a title and a due time', async () => {
    const wrapper = await mountAs(AGENT)
    await typeTitle('   ')
    wrapper.findComponent(DateTimeField).vm.$emit('update:modelValue', null)
    await click('[data-task-save]')
    expect(document.body.textContent).toContain('Say what needs to be done.')
    expect(document.body.textContent).toContain('Choose when it is due.')
    expect(created()).toEqual([])
  })

  it('sends one follow-up for a double click', async () => {
    await mountAs(AGENT)
    await typeTitle('Call back')
    await click('[data-task-save]', 2)
    expect(created()).toHaveLength(1)
  })

  it('sets the title and kind from a common follow-up chip', async () => {
    await mountAs(AGENT)
    await click('[data-quick="confirmTrial"]')
    expect($('[data-quick="confirmTrial"]')?.getAttribute('aria-pressed')).toBe('true')
    await click('[data-task-save]')
    expect(created()[0]).toMatchObject({ title: 'Confirm the trial lesson', kind: 'trial' })
  })

  it('gives an agent no "Who does it" and leadership the team with themselves marked', async () => {
    await mountAs(AGENT)
    expect($('[data-task-assignee]')).toBeNull()
    await closeAll()
    await mountAs(ADMIN)
    expect($('[data-task-assignee]')?.textContent).toContain('Dilnoza Karimova (Me)')
  })

  it('shows the given lead fixed, and the picker when no lead is given', async () => {
    await mountAs(AGENT, { leadId: 5 })
    expect($('[data-task-lead]')?.textContent).toContain('Madina Yusupova')
    expect($('[data-task-lead-picker]')).toBeNull()
    await typeTitle('Call back')
    await click('[data-task-save]')
    expect(created()[0]).toMatchObject({ lead_id: 5 })
    await closeAll()
    await mountAs(AGENT)
    expect($('[data-task-lead-picker]')).not.toBeNull()
  })

  it('edits a follow-up without a lead: its values, "Not tied to a lead", and an update of what changed', async () => {
    allTasks = [openedTask()]
    await mountAs(AGENT, { taskId: 7 })
    expect($('[data-task-lead]')?.textContent).toContain('Not tied to a lead')
    expect(document.body.querySelectorAll('[data-due-choice][aria-checked="true"]')).toHaveLength(0)
    expect($('[data-task-save]')?.textContent).toContain('Save')
    await typeTitle('Send the new timetable')
    await click('[data-task-save]')
    expect(sent.filter((call) => call.op === 'tasks.update')).toEqual([
      { op: 'tasks.update', args: { id: 7, patch: { title: 'Send the new timetable' } } },
    ])
  })

  // The lists give a long note cut; the dialog edits the follow-up as
  // tasks.get gives it, and sends back only what the person changed.
  const WHOLE_NOTE = 'Called back about the evening group. '.repeat(80)
  it.each([
    ['the title', () => typeTitle('Call about the evening group'), { title: 'Call about the evening group' }],
    ['the due time', () => pickDue('2026-12-20T07:30:00Z'), { due_at: '2026-12-20T07:30:00Z' }],
    ['the note', () => typeNote('Bring the price list'), { note: 'Bring the price list' }],
    ['nothing', () => Promise.resolve(), undefined],
  ])('changing %s of a follow-up with a long note sends only that change', async (_name, change, patch) => {
    allTasks = [openedTask({ note: WHOLE_NOTE })]
    const wrapper = await mountAs(AGENT, { taskId: 7 })
    expect(sent.map((call) => call.op)).toEqual(['tasks.get'])
    expect(($('textarea') as HTMLTextAreaElement).value).toBe(WHOLE_NOTE)
    pickDue = async (due: string) => {
      wrapper.findComponent(DateTimeField).vm.$emit('update:modelValue', due)
      await flushPromises()
    }
    await change()
    await click('[data-task-save]')
    const updates = sent.filter((call) => call.op === 'tasks.update').map((call) => (call.args as { patch: unknown }).patch)
    expect(updates).toEqual(patch ? [patch] : [])
  })
})

let pickDue: (due: string) => Promise<void> = async () => {}
async function typeNote(text: string) {
  const area = $('textarea') as HTMLTextAreaElement
  area.value = text
  area.dispatchEvent(new Event('input'))
  await flushPromises()
}
