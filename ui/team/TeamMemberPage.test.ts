import { beforeEach, describe, expect, it, vi } from 'vitest'
import { userFixture } from '../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import shellTexts from '../texts/shell/en'
import teamTexts from '../texts/team/en'
import { useCrmStore } from '../api/crm'
import type { AgentReportCard } from './team'

let reply: AgentReportCard | Error
const asked: [number, number][] = []
vi.mock('../api/engineApi', () => ({
  engineApi: {
    ai: {
      agent: (userId: number, days: number) => (asked.push([userId, days]), reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply)),
    },
  },
}))
const { default: TeamMemberPage } = await import('./pages/TeamMemberPage.vue')

const metrics = {
  leads_handled: 4,
  calls: 12,
  talk_minutes: 30,
  avg_call_sec: 150,
  answered_rate: 75,
  messages: 3,
  response_minutes: 4,
  conversion: 25,
  enrolled: 1,
  revenue: 900000,
  tasks_done: 2,
  tasks_overdue: 0,
  script_adherence: 80,
  avg_call_score: 70,
}
const card = (id: number, name: string): AgentReportCard => ({
  user: { id, full_name: name },
  days: 30,
  score: 71,
  grade: 'C',
  rank: 2,
  delta: -3,
  trend: [70, 71],
  metrics,
  rubric: [{ key: 'closing', label: 'Closing', score: 6.5, comment: 'Agrees a next step on most calls.' }],
  strengths: ['Made 12 calls (30 min on the phone)'],
  improvements: [],
  summary: `${name.split(' ')[0]} scores 71 (C).`,
  coaching: [{ title: 'Record a model call', detail: 'Pick your best call.' }],
  best_calls: [],
  flagged_calls: [],
  hours: Array.from({ length: 24 }, () => 0),
})

beforeEach(async () => {
  asked.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...shellTexts, ...teamTexts }))
  await loadLanguage('en')
})

async function open(address: string, me: { id: number; role: string }) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useCrmStore().user = userFixture(me.id, { username: 'me', full_name: 'Me', role: me.role })
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/team/:userId(\\d+)', component: TeamMemberPage },
      { path: '/:rest(.*)*', component: { render: () => null } },
    ],
  })
  await router.push(address)
  const wrapper = mount(TeamMemberPage, {
    global: { plugins: [pinia, router, [VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  return wrapper
}

describe('the agent’s report card', () => {
  it.each([
    ['an agent opening their own', { id: 3, role: 'agent' }, 'My coach'],
    ['leadership opening an agent’s', { id: 1, role: 'admin' }, 'Nodira Karimova'],
  ])('is titled for %s', async (_, me, title) => {
    reply = card(3, 'Nodira Karimova')
    const wrapper = await open('/team/3?days=7', me)
    expect(asked).toEqual([[3, 7]])
    expect(wrapper.find('h1').text()).toBe(title)
    expect(wrapper.find('[data-card-summary]').text()).toContain('Nodira scores 71 (C).')
    expect(wrapper.find('[data-points-change]').text()).toBe('\u22123')
    // The chip says what its number counts.
    expect(wrapper.find('[data-points-change]').element.parentElement?.textContent?.replace(/\s+/g, ' ').trim()).toBe('\u22123 points')
    expect(wrapper.find('[data-rubric="closing"]').text()).toContain('6.5')
    expect(wrapper.findAll('[data-card-coaching] li')).toHaveLength(1)
  })

  it('shows a period with nothing done as empty: dashes for rates and time over nothing, no 0.0 marks', async () => {
    const idle = { ...metrics, calls: 0, talk_minutes: 0, leads_handled: 0, answered_rate: 0, conversion: 0, script_adherence: 0, avg_call_score: 0 }
    reply = {
      ...card(3, 'Nodira Karimova'),
      grade: null,
      metrics: idle,
      rubric: [{ key: 'closing', label: 'Closing', score: 0, comment: '' }],
    }
    const wrapper = await open('/team/3?days=7', { id: 1, role: 'admin' })
    for (const key of ['answered', 'talk', 'conversion', 'script']) expect(wrapper.find(`[data-figure="${key}"] dd`).text(), key).toBe('—')
    expect(wrapper.find('[data-figure="calls"] dd').text()).toBe('0')
    expect(wrapper.find('[data-card-rubric]').exists()).toBe(false)
    expect(wrapper.find('[data-card-rubric-none]').text()).toBe('No reviewed calls in this period.')
  })

  it('shows the engine’s refusal of another agent’s card', async () => {
    reply = new Error('You can open your own report card; the team’s are for leadership.')
    const wrapper = await open('/team/2', { id: 3, role: 'agent' })
    expect(wrapper.find('[data-card-error]').text()).toContain('You can open your own report card')
    expect(wrapper.find('[data-card-summary]').exists()).toBe(false)
  })
})
