import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import leadTexts from '../../texts/leads/en'
import { leadFixture } from '../../api/leadFixture'
import { useCrmStore } from '../../api/crm'
import type { Course, Lead, Source } from '../../api/types'

const updates: { id: number; patch: unknown }[] = []
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    leads: {
      update: (id: number, patch: unknown) => {
        updates.push({ id, patch })
        return Promise.resolve({ id })
      },
      duplicates: () => Promise.resolve([]),
    },
  },
}))

const { default: EditLeadDialog } = await import('./EditLeadDialog.vue')

const ONLINE: Source = { id: 1, key: 'instagram', name: 'Instagram', kind: 'social', monthly_cost: 0, active: true, external_id: null }
const IELTS: Course = { id: 2, name: 'IELTS', category: 'English', price: 900_000, duration_months: 6, level: null, active: true, external_id: null }
const OLD_SOURCE: Source = { ...ONLINE, id: 31, key: 'flyers_2024', name: 'Flyers 2024', active: false }
const OLD_COURSE: Course = { ...IELTS, id: 32, name: 'Summer chess 2024', active: false }

beforeEach(async () => {
  updates.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...leadTexts }))
  await loadLanguage('en')
})
const mounted: { unmount: () => void }[] = []
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
})

async function openFor(lead: Lead, catalogue: { sources: Source[]; courses: Course[] }) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const crm = useCrmStore()
  crm.catalog = { stages: [], users: [], ...catalogue }
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } })
  const wrapper = mount(EditLeadDialog, {
    props: { lead, open: true },
    global: { plugins: [pinia, [VueQueryPlugin, { queryClient }]] },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  await vi.waitFor(() => {
    if (!document.body.querySelector('[data-edit-lead-form]')) throw new Error('no form yet')
  })
  await flushPromises()
  return wrapper
}

const form = () => document.body.querySelector<HTMLElement>('[data-edit-lead-form]')
async function rename(name: string) {
  const input = form()?.querySelector<HTMLInputElement>('input')
  if (!input) throw new Error('no name input')
  input.value = name
  input.dispatchEvent(new Event('input'))
  await flushPromises()
}

// A lead names a switched-off source and course; past some thousand
// switched-off ones, the catalogue's answer leaves the oldest out.
const lead = leadFixture(7, {
  full_name: 'Madina Yusupova',
  phone: '+998901234567',
  source_id: OLD_SOURCE.id,
  source_name: OLD_SOURCE.name,
  course_id: OLD_COURSE.id,
  course_name: OLD_COURSE.name,
  language: 'ru',
})

describe('EditLeadDialog', () => {
  it.each([
    ['both left out of the catalogue', { sources: [ONLINE], courses: [IELTS] }],
    ['both in the catalogue, switched off', { sources: [ONLINE, OLD_SOURCE], courses: [IELTS, OLD_COURSE] }],
    ['the source alone left out', { sources: [ONLINE], courses: [IELTS, OLD_COURSE] }],
  ])('shows the lead’s own source and course with %s, and keeps them on a save', async (_name, catalogue) => {
    await openFor(lead, catalogue)
    const shown = form()?.textContent ?? ''
    expect(shown).toContain('Flyers 2024')
    expect(shown).toContain('Summer chess 2024')
    await rename('Madina Yusupova-Karimova')
    document.body.querySelector<HTMLElement>('[data-save-lead]')?.click()
    await flushPromises()
    expect(updates).toEqual([{ id: 7, patch: { full_name: 'Madina Yusupova-Karimova' } }])
  })

  it('sends nothing when nothing was changed', async () => {
    await openFor(leadFixture(8, { full_name: 'Aziz', phone: '+998901234568', note: 'x'.repeat(5000) }), { sources: [], courses: [] })
    document.body.querySelector<HTMLElement>('[data-save-lead]')?.click()
    await flushPromises()
    expect(updates).toEqual([])
  })
})
