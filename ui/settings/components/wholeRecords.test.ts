import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { defineComponent, h, ref, type Component } from 'vue'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import shell from '../../texts/shell/en'
import settings from '../../texts/settings/en'
import { userFixture } from '../../api/leadFixture'
import { useCrmStore } from '../../api/crm'
import type { Course, Source, User } from '../../api/types'

// The catalogue gives a switched-off person, source or course with its long
// texts cut; the dialog that edits one reads it whole and sends back only
// what the person changed.

const sent: { op: string; args: unknown }[] = []
const whole = new Map<string, unknown>()
vi.mock('../../api/engineApi', () => {
  const record = (op: string, args: unknown, reply: unknown) => {
    sent.push({ op, args })
    return Promise.resolve(reply)
  }
  return {
    engineApi: {
      users: { save: (user: unknown) => record('users.save', user, user) },
      catalog: {
        get: () => Promise.resolve(useCrmStore().catalog),
        item: (table: string, id: number) => record('catalog.item', { table, id }, whole.get(`${table}:${id}`)),
        saveSource: (source: unknown) => record('catalog.save_source', source, source),
        saveCourse: (course: unknown) => record('catalog.save_course', course, course),
      },
      settings: { get: () => Promise.resolve({}) },
    },
  }
})

const { default: SourceDialog } = await import('./SourceDialog.vue')
const { default: CourseDialog } = await import('./CourseDialog.vue')
const { default: PersonDialog } = await import('./PersonDialog.vue')

const LONG = 'Autumn open day flyers at the bus station and the two schools on Navoi street. '.repeat(2)
const cutOf = (text: string) => `${text.slice(0, 100)}…`

const wholeSource: Source = { id: 5, key: 'flyers', name: LONG, kind: 'offline', monthly_cost: 300_000, active: false, external_id: null }
const wholeCourse: Course = {
  id: 6,
  name: LONG,
  category: 'English',
  price: 900_000,
  duration_months: 6,
  level: null,
  active: false,
  external_id: null,
}
const wholePerson: User = userFixture(7, { username: 'gone', full_name: LONG, title: 'Manager', active: false })

interface Case {
  name: string
  dialog: Component
  prop: string
  listed: Record<string, unknown>
  key: string
  whole: unknown
  save: string
}
const CASES: Case[] = [
  {
    name: 'a source',
    dialog: SourceDialog,
    prop: 'source',
    listed: { ...wholeSource, name: cutOf(LONG), cut: ['name'] },
    key: 'sources:5',
    whole: wholeSource,
    save: 'catalog.save_source',
  },
  {
    name: 'a course',
    dialog: CourseDialog,
    prop: 'course',
    listed: { ...wholeCourse, name: cutOf(LONG), cut: ['name'] },
    key: 'courses:6',
    whole: wholeCourse,
    save: 'catalog.save_course',
  },
  {
    name: 'a person',
    dialog: PersonDialog,
    prop: 'person',
    listed: { ...wholePerson, full_name: cutOf(LONG), cut: ['full_name'] },
    key: 'users:7',
    whole: wholePerson,
    save: 'users.save',
  },
]

beforeEach(async () => {
  sent.length = 0
  whole.clear()
  setActivePinia(createPinia())
  const crm = useCrmStore()
  crm.user = userFixture(1, { username: 'boss', role: 'admin' })
  crm.catalog = { stages: [], sources: [], courses: [], users: [] }
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...shell, ...settings }))
  await loadLanguage('en')
})
const mounted: { unmount: () => void }[] = []
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
})

async function openDialog(c: Case, row: Record<string, unknown>) {
  const open = ref(false)
  const Host = defineComponent(() => () => h(c.dialog, { [c.prop]: row, open: open.value, 'onUpdate:open': (v: boolean) => (open.value = v) }))
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  mounted.push(mount(Host, { global: { plugins: [[VueQueryPlugin, { queryClient }]] }, attachTo: document.body }))
  open.value = true
  await vi.waitFor(() => {
    if (!document.body.querySelector('form.settings-form input')) throw new Error('no form yet')
  })
  await flushPromises()
}

const firstInput = () => document.body.querySelector<HTMLInputElement>('form.settings-form input')
async function flipActiveOrTitle() {
  const toggle = document.body.querySelector<HTMLElement>('form.settings-form [role="switch"]')
  if (toggle) toggle.click()
  else {
    const title = document.body.querySelectorAll<HTMLInputElement>('form.settings-form input')[1]
    if (!title) throw new Error('no job title')
    title.value = 'Senior manager'
    title.dispatchEvent(new Event('input'))
  }
  await flushPromises()
}
const saveButton = () => [...document.body.querySelectorAll<HTMLButtonElement>('button')].find((button) => button.textContent?.trim() === 'Save')

const OPENINGS = CASES.flatMap((c) => [
  { ...c, given: 'cut', row: c.listed, reads: 1 },
  { ...c, given: 'whole', row: { ...(c.whole as object), cut: [] }, reads: 0 },
])

describe('a settings dialog', () => {
  it.each(OPENINGS)('fills $name given $given from the whole record and sends only the changed member', async (c) => {
    whole.set(c.key, c.whole)
    await openDialog(c, c.row)
    expect(sent.filter((call) => call.op === 'catalog.item')).toHaveLength(c.reads)
    expect(firstInput()?.value).toBe(LONG)
    await flipActiveOrTitle()
    saveButton()?.click()
    await flushPromises()
    const saves = sent.filter((call) => call.op === c.save).map((call) => call.args as Record<string, unknown>)
    expect(saves).toHaveLength(1)
    const [saved] = saves
    expect(Object.keys(saved ?? {}).sort()).toEqual(c.prop === 'person' ? ['id', 'title'] : ['active', 'id'])
  })
})
