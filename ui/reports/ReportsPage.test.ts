import { beforeEach, describe, expect, it, vi } from 'vitest'
import { stageFixture, userFixture } from '../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import reportTexts from '../texts/reports/en'
import { useCrmStore } from '../api/crm'
import type { Overview } from './overview'
import { sampleOverview, source } from './overviewFixture'

let reply: Overview | Error
const asked: number[] = []
vi.mock('../api/engineApi', () => ({
  engineApi: {
    reports: {
      overview: (days: number) => (asked.push(days), reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply)),
    },
  },
}))
const { default: ReportsPage } = await import('./pages/ReportsPage.vue')

beforeEach(async () => {
  reply = sampleOverview()
  asked.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...reportTexts }))
  await loadLanguage('en')
})

async function open(address: string, stages = [stageFixture(1, 'new', 'open', { name: 'New', position: 1 })]) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const crm = useCrmStore()
  crm.user = userFixture(1, { username: 'bekzod', full_name: 'Bekzod Aliyev', role: 'admin' })
  crm.catalog = { stages, sources: [], courses: [], users: [] }
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/reports/:section?', component: ReportsPage },
      { path: '/:rest(.*)*', component: { render: () => null } },
    ],
  })
  await router.push(address)
  const wrapper = mount(ReportsPage, {
    global: { plugins: [pinia, router, [VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  return { wrapper, router }
}

describe('the reports page', () => {
  it.each([
    ['/reports/anything', 'funnel', 30],
    ['/reports?days=14', 'funnel', 30],
    ['/reports/sources?days=90', 'sources', 90],
    ['/reports/activity?days=7', 'activity', 7],
  ])('%s shows %s for %i days', async (address, section, days) => {
    const { wrapper } = await open(address)
    expect(wrapper.find('[data-page="reports"]').attributes('data-section')).toBe(section)
    expect(wrapper.find(`[data-report-section="${section}"]`).exists()).toBe(true)
    expect(asked).toEqual([days])
  })

  it('changes tabs on the reply it has, without asking again', async () => {
    const { wrapper, router } = await open('/reports')
    for (const section of ['sources', 'team', 'forecast', 'activity']) {
      await router.push(`/reports/${section}`)
      await flushPromises()
      expect(wrapper.find(`[data-report-section="${section}"]`).exists()).toBe(true)
    }
    expect(asked).toEqual([30])
  })

  it('shows the engine’s error with a retry when there is no reply', async () => {
    reply = new Error('Unknown operation `reports.overview`.')
    const { wrapper } = await open('/reports')
    expect(wrapper.find('[data-reports-error]').text()).toContain('Unknown operation `reports.overview`.')
    reply = sampleOverview()
    await wrapper.find('[data-reports-error] button').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-report-section="funnel"]').exists()).toBe(true)
  })

  it('shows the empty state of a pipeline without stages and asks the engine nothing', async () => {
    const { wrapper } = await open('/reports', [])
    expect(wrapper.find('[data-no-stages]').text()).toContain('The pipeline has no stages yet')
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect(asked).toEqual([])
  })

  it('writes the lost footer only with a lost stage and an empty funnel for a period without new leads', async () => {
    let { wrapper } = await open('/reports')
    expect(wrapper.find('[data-funnel-lost]').text()).toBe('12 of them were lost along the way (30% of those who came in)')
    const overview = sampleOverview()
    overview.funnel = overview.funnel.filter((stage) => stage.kind !== 'lost')
    reply = overview
    ;({ wrapper } = await open('/reports'))
    expect(wrapper.find('[data-funnel-lost]').exists()).toBe(false)
    const empty = sampleOverview()
    empty.funnel = empty.funnel.map((stage) => ({ ...stage, reached: 0 }))
    reply = empty
    ;({ wrapper } = await open('/reports'))
    expect(wrapper.text()).toContain('No leads came in during this period')
    expect(wrapper.find('[data-stage]').exists()).toBe(false)
  })

  it('gives no average stay for a stage nobody has been in, and keeps it for the others', async () => {
    const overview = sampleOverview()
    overview.funnel = overview.funnel.map((stage) => (stage.stage_key === 'trial' ? { ...stage, count: 0, avg_days: 0 } : stage))
    reply = overview
    const { wrapper } = await open('/reports')
    const side = (key: string) => wrapper.find(`[data-stage="${key}"] .funnel__side`).text().replace(/\s+/g, ' ')
    expect(side('trial')).toBe('0 there now · —')
    expect(side('new')).toBe('5 there now · 1.5 days on average')
  })

  it('shows "—" for a source without a cost in its cost, per lead, per enrolment and return', async () => {
    const { wrapper } = await open('/reports/sources')
    const friends = wrapper.findAll('tr').find((row) => row.text().startsWith('Friends'))
    expect(friends).toBeDefined()
    const cells = friends!.findAll('td').map((cell) => cell.text())
    expect(cells.filter((text) => text === '—')).toHaveLength(4)
  })

  it('shows "—" for the conversion of a source that brought no lead, and the share of one that did, none enrolled too', async () => {
    const overview = sampleOverview()
    overview.sources = [source('Radio', 0, 0, 50_000), { ...source('Friends', 9, 1, 0), conversion: 11.1 }, source('Flyers', 8, 0, 100_000)]
    reply = overview
    const { wrapper } = await open('/reports/sources')
    const conversion = (name: string) =>
      wrapper
        .findAll('tr')
        .find((row) => row.text().startsWith(name))
        ?.findAll('td')[3]
        ?.text()
    expect(conversion('Radio')).toBe('—')
    expect(conversion('Friends')).toBe('11.1%')
    expect(conversion('Flyers')).toBe('0%')
  })

  it.each([
    ['nobody enrolled anyone', 0, true],
    ['one enrolment', 1, false],
  ])('draws the enrolments by person only when there are some: %s', async (_name, enrolled, empty) => {
    const overview = sampleOverview()
    overview.leaderboard = [{ user_id: 2, name: 'Shahlo Nurmatova', enrolled, calls: 0, conversion: 0, score: 0, grade: null }]
    reply = overview
    const { wrapper } = await open('/reports/team')
    const chart = wrapper.findAll('.ui-chart-card').find((card) => card.text().includes('Enrolments by person'))
    expect(chart).toBeDefined()
    expect(chart!.text().includes('No data for this period')).toBe(empty)
  })

  it('never draws Sundays and announces the best time only from three calls', async () => {
    const overview = sampleOverview()
    overview.heatmap = [
      { weekday: 6, hour: 10, calls: 9, answered: 9 },
      { weekday: 1, hour: 9, calls: 2, answered: 2 },
      { weekday: 2, hour: 15, calls: 4, answered: 3 },
    ]
    reply = overview
    const { wrapper } = await open('/reports/activity')
    expect(wrapper.find('[data-cell^="6-"]').exists()).toBe(false)
    expect(wrapper.find('[data-cell="1-9"]').text()).toBe('100%')
    expect(wrapper.find('[data-cell="0-9"]').attributes('aria-label')).toBe('Monday, 09:00: —')
    expect(wrapper.find('[data-heat-best]').text()).toBe('Families pick up most on Wednesday at 15:00: 75% of calls are answered')
  })

  it('keeps the forecast’s four figures and explanation with nothing open', async () => {
    const overview = sampleOverview()
    overview.funnel = overview.funnel.map((stage) => ({ ...stage, value: 0 }))
    reply = overview
    const { wrapper } = await open('/reports/forecast')
    expect(wrapper.findAll('[data-figure]')).toHaveLength(4)
    expect(wrapper.text()).toContain('No open leads to forecast from')
    expect(wrapper.text()).toContain('How it is counted:')
  })
})
