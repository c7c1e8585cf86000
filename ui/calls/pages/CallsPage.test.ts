import { leadFixture, userFixture } from '../../api/leadFixture'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import callTexts from '../../texts/calls/en'
import { useCrmStore } from '../../api/crm'
import { EngineError } from '../../api/engine'
import type { User } from '../../api/types'
import type { QueueItem } from '../types'

let queue: QueueItem[] | Error = []
let calls: unknown[] | Error = []
const sent: { op: string; args: unknown }[] = []
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    calls: {
      queue: (args: unknown) => (sent.push({ op: 'calls.queue', args }), queue instanceof Error ? Promise.reject(queue) : Promise.resolve(queue)),
      list: (args: unknown) => (sent.push({ op: 'calls.list', args }), calls instanceof Error ? Promise.reject(calls) : Promise.resolve(calls)),
    },
  },
}))
const { default: CallsPage } = await import('./CallsPage.vue')

const ADMIN: User = userFixture(1, { username: 'bekzod', full_name: 'Bekzod Aliyev', role: 'admin', active: true })
const AGENT: User = userFixture(2, { username: 'shahlo', full_name: 'Shahlo Nurmatova', role: 'agent', active: true, daily_call_goal: 40 })

const item: QueueItem = {
  lead: {
    ...leadFixture(7),
    id: 7,
    full_name: 'Madina Yusupova',
    phone: '+998901112233',
    stage_key: 'new',
    stage_name: 'New',
    stage_color: '#888',
    score: 50,
    temperature: 'warm',
  },
  reason: 'New lead · just came in',
  kind: 'new',
  task_id: null,
  due_at: null,
  priority: 1000,
  script_id: 1,
}

beforeEach(async () => {
  queue = []
  calls = []
  sent.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...callTexts }))
  await loadLanguage('en')
})

async function open(user: User, preparing = false) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const crm = useCrmStore()
  crm.user = user
  crm.workspace = { mode: 'sample', preparing }
  crm.catalog = { stages: [], sources: [], courses: [], users: [ADMIN, AGENT] }
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/calls/:section?', component: CallsPage },
      { path: '/leads', component: { render: () => null } },
      { path: '/calls/live/:leadId', component: { render: () => null } },
    ],
  })
  await router.push('/calls')
  const wrapper = mount(CallsPage, {
    global: { plugins: [pinia, router, [VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  return wrapper
}

describe('the calls page', () => {
  it.each([
    ['the figures are being prepared', true, null, 'The desk is preparing its figures.'],
    ['the engine is busy', false, new EngineError('busy', 'The desk is still preparing its figures.'), 'The desk is still preparing its figures.'],
    [
      'the core does not answer',
      false,
      new EngineError('core_offline', 'The Corvantis CRM core is not running.'),
      'The Corvantis CRM core is not running.',
    ],
  ])('draws no 0 in the queue’s count or the day’s figures when %s, and says why', async (_, preparing, failure, sentence) => {
    if (failure) [queue, calls] = [failure, failure]
    const wrapper = await open(AGENT, preparing)
    expect(wrapper.findAll('.ui-header .ui-badge')).toHaveLength(0)
    expect(wrapper.findAll('[data-calls-kpis] .ui-kpi__value').map((value) => value.text())).toEqual(['—', '—', '—', '—'])
    expect(wrapper.find('[data-queue-empty]').exists()).toBe(false)
    expect(wrapper.text()).toContain(sentence)
  })

  it('shows an agent their own calls with the goal, and no choice of whose', async () => {
    const wrapper = await open(AGENT)
    expect(wrapper.find('[data-calls-whose]').exists()).toBe(false)
    expect(wrapper.find('[data-calls-kpis]').text()).toContain('Goal: 40 a day')
    expect(sent.map((entry) => entry.args)).toContainEqual({ user_id: AGENT.id })
    expect(sent.find((entry) => entry.op === 'calls.list')?.args).toEqual({ user_id: AGENT.id, days: 1, limit: 500 })
  })

  it('lets an admin see everyone, without a goal', async () => {
    const wrapper = await open(ADMIN)
    expect(wrapper.find('[data-calls-whose]').exists()).toBe(true)
    expect(wrapper.find('[data-calls-kpis]').text()).not.toContain('Goal:')
    expect(sent.find((entry) => entry.op === 'calls.queue')?.args).toEqual({ user_id: null })
  })

  it('hides "Start calling" and shows the clear queue when nobody waits', async () => {
    const wrapper = await open(AGENT)
    expect(wrapper.find('[data-start-calling]').exists()).toBe(false)
    expect(wrapper.find('[data-queue-empty]').text()).toContain('The queue is clear')
    expect(wrapper.text()).toContain('Queue')
  })

  it('lists the queue in order and starts with the first lead and its script', async () => {
    queue = [
      item,
      {
        ...item,
        lead: { ...item.lead, id: 8, full_name: 'Olim Nazarov' },
        kind: 'callback',
        reason: 'Overdue since yesterday',
        due_at: '2020-01-01T00:00:00Z',
      },
    ]
    const wrapper = await open(AGENT)
    const cards = wrapper.findAll('[data-queue-item]')
    expect(cards.map((card) => card.attributes('data-lead-id'))).toEqual(['7', '8'])
    expect(cards[0]?.find('[data-queue-due]').exists()).toBe(false)
    expect(cards[1]?.find('[data-queue-due]').attributes('data-overdue')).toBe('')
    await wrapper.find('[data-start-calling]').trigger('click')
    await flushPromises()
    expect(wrapper.vm.$router.currentRoute.value.fullPath).toBe('/calls/live/7?script=1')
  })
})
