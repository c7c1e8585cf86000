import { leadFixture, stageFixture, userFixture } from '../api/leadFixture'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import homeTexts from '../texts/home/en'
import reportTexts from '../texts/reports/en'
import { useCrmStore } from '../api/crm'
import { EngineError } from '../api/engine'
import type { User } from '../api/types'
import type { Overview } from '../reports/overview'
import { sampleOverview } from '../reports/overviewFixture'
import type { QueueItem, TodayReply } from './today'

let today: TodayReply | Error
let overview: Overview
const asked: { op: string; args: unknown }[] = []
vi.mock('../api/engineApi', () => ({
  engineApi: {
    reports: {
      today: () => (asked.push({ op: 'reports.today', args: {} }), today instanceof Error ? Promise.reject(today) : Promise.resolve(today)),
      overview: (days: number) => (asked.push({ op: 'reports.overview', args: { days } }), Promise.resolve(overview)),
    },
    ai: { insights: () => Promise.reject(new Error('not_found: Unknown operation `ai.insights`.')) },
    activities: { recent: () => Promise.resolve([]) },
  },
}))
const { default: HomePage } = await import('./pages/HomePage.vue')

const ADMIN: User = userFixture(1, { username: 'bekzod', full_name: 'Bekzod Aliyev', role: 'admin', active: true })
const AGENT: User = userFixture(2, { username: 'shahlo', full_name: 'Shahlo Nurmatova', role: 'agent', active: true })

function queueItem(id: number): QueueItem {
  return { lead: leadFixture(id, { score: 60 }), reason: 'New lead', kind: 'new', script_id: 1, task_id: null, due_at: null, priority: 0 }
}

function emptyToday(): TodayReply {
  return {
    stats: {
      calls_today: 3,
      call_goal: 0,
      talk_minutes: 80,
      tasks_due: 0,
      tasks_overdue: 0,
      tasks_to_do: 0,
      queue_size: 0,
      enrolled_month: 1,
      enrol_goal: 4,
    },
    queue: [],
    tasks: [],
    new_leads: [],
    waiting: [],
    recent: [],
    tip: null,
  }
}

beforeEach(async () => {
  today = emptyToday()
  overview = sampleOverview()
  asked.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...homeTexts, ...reportTexts }))
  await loadLanguage('en')
})

async function open(user: User, address = '/', preparing = false) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const crm = useCrmStore()
  crm.user = user
  crm.workspace = { mode: 'sample', preparing }
  crm.catalog = { stages: [stageFixture(1, 'new', 'open', { name: 'New', position: 1 })], sources: [], courses: [], users: [] }
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: HomePage },
      { path: '/:rest(.*)*', component: { render: () => null } },
    ],
  })
  await router.push(address)
  const wrapper = mount(HomePage, {
    global: { plugins: [pinia, router, [VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  return { wrapper, router }
}

describe('the agent’s day', () => {
  it('says nothing is waiting and cannot start calling with an empty queue', async () => {
    const { wrapper } = await open(AGENT)
    expect(wrapper.find('[data-home="agent"]').exists()).toBe(true)
    expect(wrapper.find('.ui-header__description').text()).toMatch(/ · nothing is waiting for you$/)
    expect(wrapper.find('[data-start-calling]').attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-tip="calm"]').text()).toContain('All calm')
    expect(wrapper.find('[data-tip="calm"] a, [data-tip="calm"] button').exists()).toBe(false)
  })

  it('fills the calls ring for a goal of 0 and reads 3 of 0', async () => {
    const { wrapper } = await open(AGENT)
    const calls = wrapper.find('[data-goal="calls"]')
    expect(calls.find('[data-value]').attributes()).toMatchObject({ 'data-value': '1', 'data-max': '1' })
    expect(calls.find('[data-goal-of]').text()).toBe('3 of 0')
    expect(calls.text()).toContain('1h 20m talking')
  })

  it('shows a dash, not 0m, for the time on the phone before the first call', async () => {
    today = { ...emptyToday(), stats: { ...emptyToday().stats, calls_today: 0, talk_minutes: 0 } }
    const { wrapper } = await open(AGENT)
    const hint = wrapper.find('[data-goal="calls"]').text()
    expect(hint).toContain('— talking')
    expect(hint).not.toContain('0m')
  })

  it('lists six of the eight next calls while counting the whole queue, as the Calls badge does', async () => {
    const reply = emptyToday()
    reply.queue = Array.from({ length: 8 }, (_, i) => queueItem(i + 1))
    reply.stats = { ...reply.stats, tasks_due: 1, tasks_to_do: 1, queue_size: 14 }
    today = reply
    const { wrapper } = await open(AGENT)
    expect(wrapper.findAll('[data-queue-row]')).toHaveLength(6)
    expect(wrapper.find('[data-widget="queue"] [data-widget-count]').text()).toBe('14')
    expect(wrapper.find('.ui-header__description').text()).toMatch(/ · 14 leads in your call queue, 1 of your follow-ups due today or overdue$/)
    expect(wrapper.find('[data-start-calling]').attributes('disabled')).toBeUndefined()
  })

  it('counts a follow-up that fell late earlier today once, as the Follow-ups badge does', async () => {
    // Four due today (one of them already late) and three from earlier days: seven to do, four late.
    today = { ...emptyToday(), stats: { ...emptyToday().stats, tasks_due: 4, tasks_overdue: 4, tasks_to_do: 7 } }
    const { wrapper } = await open(AGENT)
    expect(wrapper.find('.ui-header__description').text()).toMatch(
      / · nobody in your call queue, 7 of your follow-ups due today or overdue \(4 of them late\)$/,
    )
  })

  it('reads "Course not chosen yet" for a new lead without course or source', async () => {
    today = {
      ...emptyToday(),
      new_leads: [{ id: 9, full_name: 'Ali Valiyev', course_name: null, source_name: null, temperature: 'warm', created_at: '2026-12-13T08:00:00Z' }],
    }
    const { wrapper } = await open(AGENT)
    expect(wrapper.find('[data-fresh-line]').text()).toBe('Course not chosen yet')
  })

  it('puts the engine’s refusal in place of the body and keeps the header', async () => {
    today = new EngineError('not_found', 'Unknown operation `reports.today`.')
    const { wrapper } = await open(AGENT)
    expect(wrapper.find('[data-home-error]').text()).toContain('Unknown operation `reports.today`.')
    expect(wrapper.find('[data-goals]').exists()).toBe(false)
    expect(wrapper.find('h1').text()).toMatch(/Shahlo$/)
  })
})

describe('while the desk prepares its figures', () => {
  const BUSY = 'The desk is still preparing its figures; try again in a moment.'
  it.each([
    ['the status says so', AGENT, true, emptyToday(), 'The desk is preparing its figures.'],
    ['the engine answers busy', AGENT, false, new EngineError('busy', BUSY), BUSY],
    ['the status says so, for leadership', ADMIN, true, emptyToday(), 'The desk is preparing its figures.'],
  ] as const)('shows no counts when %s, only that they are coming', async (_, user, preparing, reply, sentence) => {
    today = reply
    const { wrapper } = await open(user, '/', preparing)
    expect(wrapper.find('[data-figures-preparing]').text()).toContain(sentence)
    expect(wrapper.find('[data-goals]').exists()).toBe(false)
    expect(wrapper.find('.ui-kpi-strip').exists()).toBe(false)
    expect(wrapper.text()).not.toContain('Something went wrong')
  })
})

describe('the leadership’s overview', () => {
  it('asks for 30 days when the address says 14', async () => {
    const { wrapper } = await open(ADMIN, '/?days=14')
    expect(wrapper.find('[data-home="leadership"]').exists()).toBe(true)
    expect(asked).toEqual([{ op: 'reports.overview', args: { days: 30 } }])
  })

  it('shows the six largest sources, "Free" without a cost and "—" without enrolments', async () => {
    const { wrapper } = await open(ADMIN)
    const rows = wrapper.findAll('[data-source-row]')
    expect(rows.map((row) => row.attributes('data-source-row'))).toEqual(['Instagram', 'Friends', 'Flyers', 'a', 'b', 'c'])
    expect(wrapper.find('[data-source-row="Friends"] [data-per-enrolment]').text()).toBe('Free')
    expect(wrapper.find('[data-source-row="Flyers"] [data-per-enrolment]').text()).toBe('—')
  })

  it('names the lost leads and their most common reason under the funnel', async () => {
    const { wrapper } = await open(ADMIN)
    expect(wrapper.find('[data-lost-line]').text()).toBe('12 leads lost in the period · most often: expensive (7)')
    expect(wrapper.findAll('[data-widget="funnel"] [data-stage]').map((row) => row.attributes('data-stage'))).toEqual(['new', 'trial', 'enrolled'])
  })

  // A period in which nothing was counted draws no flat lines, and a stage
  // nobody has been in has no average stay.
  it('shows what was not measured as not measured', async () => {
    const sample = sampleOverview()
    overview = {
      ...sample,
      series: { leads: [0, 0], enrolled: [0, 0], calls: [0, 0], messages: [0, 0] },
      funnel: sample.funnel.map((stage) => (stage.stage_key === 'trial' ? { ...stage, count: 0, avg_days: 0 } : stage)),
    }
    const { wrapper } = await open(ADMIN)
    expect(wrapper.find('[data-widget="trend"] .ui-chart-card__empty').exists()).toBe(true)
    expect(wrapper.find('[data-widget="funnel"] [data-stage="trial"] small').text()).toBe('—')
    expect(wrapper.find('[data-widget="funnel"] [data-stage="new"] small').text()).not.toBe('—')
  })

  it('draws the trend when anything was counted', async () => {
    overview = { ...sampleOverview(), series: { leads: [0, 1], enrolled: [0, 0], calls: [0, 0], messages: [0, 0] } }
    const { wrapper } = await open(ADMIN)
    expect(wrapper.find('[data-widget="trend"] .ui-chart-card__empty').exists()).toBe(false)
  })

  it('keeps the insight panel calm when the assistant does not answer', async () => {
    const { wrapper } = await open(ADMIN)
    expect(wrapper.find('[data-widget="insights"]').text()).toContain('Nothing stands out right now.')
  })
})
