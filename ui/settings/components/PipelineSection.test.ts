import { beforeEach, describe, expect, it, vi } from 'vitest'
import { stageFixture } from '../../api/leadFixture'
import type { Stage } from '../../api/types'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import settings from '../../texts/settings/en'
import { useCrmStore } from '../../api/crm'

const sent: [string, unknown][] = []
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    catalog: {
      saveStage: (stage: unknown) => (sent.push(['save', stage]), Promise.resolve(stage)),
      reorderStages: (ids: unknown) => (sent.push(['reorder', ids]), Promise.resolve(null)),
      remove: (table: string, id: number) => (sent.push(['remove', [table, id]]), Promise.resolve(null)),
      get: () => Promise.resolve(catalog()),
    },
    settings: { get: () => Promise.resolve({}) },
  },
}))

const { default: PipelineSection } = await import('./PipelineSection.vue')

const stage = (id: number, key: string, kind: string, extra: Partial<Stage> = {}) =>
  stageFixture(id, key, kind, { name: key.toUpperCase(), probability: 40, sla_hours: 48, ...extra })
const catalog = () => ({
  stages: [stage(1, 'new', 'open'), stage(2, 'trial', 'open'), stage(3, 'won', 'won'), stage(4, 'lost', 'lost')],
  sources: [],
  courses: [],
  users: [],
})

beforeEach(async () => {
  sent.length = 0
  setActivePinia(createPinia())
  useCrmStore().catalog = catalog()
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...settings }))
  await loadLanguage('en')
})

async function mountSection() {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  const wrapper = mount(PipelineSection, { global: { plugins: [[VueQueryPlugin, { queryClient }]] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const row = (wrapper: Awaited<ReturnType<typeof mountSection>>, key: string) => wrapper.get(`[data-stage="${key}"]`)

describe('the pipeline stages section', () => {
  it('sends the old name back when a name is emptied, and a trimmed new one otherwise', async () => {
    const wrapper = await mountSection()
    const name = row(wrapper, 'trial').get('input[data-stage-name]')
    await name.setValue('   ')
    await row(wrapper, 'trial').get('.stage-row__name').trigger('focusout')
    await name.setValue('  Trial lesson ')
    await row(wrapper, 'trial').get('.stage-row__name').trigger('focusout')
    await flushPromises()
    expect(sent).toEqual([
      ['save', { id: 2, name: 'TRIAL' }],
      ['save', { id: 2, name: 'Trial lesson' }],
    ])
    wrapper.unmount()
  })

  it('sends an emptied limit as null, and a chance only when it changed', async () => {
    const wrapper = await mountSection()
    const [chance, limit] = row(wrapper, 'new')
      .findAll('input')
      .filter((input) => input.attributes('data-stage-name') === undefined)
    await chance?.setValue('40')
    await chance?.trigger('focusout')
    await limit?.setValue('')
    await limit?.trigger('focusout')
    await flushPromises()
    expect(sent).toEqual([['save', { id: 1, sla_hours: null }]])
    wrapper.unmount()
  })

  it('keeps the won and lost stages from number edits and deletion, and reorders with the whole list', async () => {
    const wrapper = await mountSection()
    for (const key of ['won', 'lost']) {
      const inputs = row(wrapper, key)
        .findAll('input')
        .filter((input) => input.attributes('data-stage-name') === undefined)
      expect(inputs.every((input) => input.attributes('disabled') !== undefined)).toBe(true)
      expect(row(wrapper, key).get('button[aria-label="Delete"]').attributes('disabled')).toBeDefined()
    }
    expect(row(wrapper, 'new').get('button[aria-label="Move up"]').attributes('disabled')).toBeDefined()
    expect(row(wrapper, 'lost').get('button[aria-label="Move down"]').attributes('disabled')).toBeDefined()
    await row(wrapper, 'trial').get('button[aria-label="Move down"]').trigger('click')
    await flushPromises()
    expect(sent).toEqual([['reorder', [1, 3, 2, 4]]])
    wrapper.unmount()
  })

  it('adds a stage with the defaults and the fifth colour after four stages', async () => {
    const wrapper = await mountSection()
    await wrapper.get('input[data-stage-new]').setValue('Placement test')
    await wrapper.get('[data-stage-add]').trigger('submit')
    await flushPromises()
    expect(sent).toEqual([['save', { name: 'Placement test', kind: 'open', probability: 30, sla_hours: 72, color: 'var(--c-chart-4)' }]])
    expect((wrapper.get('input[data-stage-new]').element as HTMLInputElement).value).toBe('')
    wrapper.unmount()
  })
})
