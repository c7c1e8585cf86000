import { beforeEach, describe, expect, it, vi } from 'vitest'
import { userFixture } from '../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import taskTexts from '../texts/tasks/en'
import { useCrmStore } from '../api/crm'
import { EngineError } from '../api/engine'
import type { User } from '../api/types'
import type { Task } from './types'

const listed: Record<string, unknown>[] = []
let openTasks: Task[] | Error = []
vi.mock('../api/engineApi', () => ({
  engineApi: {
    tasks: {
      list: (filters: Record<string, unknown>) => {
        listed.push(filters)
        if (filters.scope === 'open' && openTasks instanceof Error) return Promise.reject(openTasks)
        return Promise.resolve(filters.scope === 'open' ? openTasks : [])
      },
    },
  },
}))

const { default: TasksPage } = await import('./pages/TasksPage.vue')

const ADMIN: User = userFixture(1, { username: 'dilnoza', full_name: 'Dilnoza Karimova', role: 'admin', active: true })
const AGENT: User = userFixture(2, { username: 'aziz', full_name: 'Aziz Rakhimov', role: 'agent', active: true })
// 16:53 on 8 December on the centre's clock.
const NOW = Date.parse('2026-12-08T11:53:00Z')

function task(id: number, due_at: string): Task {
  return {
    id,
    lead_id: null,
    assignee_id: AGENT.id,
    created_by: AGENT.id,
    title: `Follow-up ${id}`,
    kind: 'call',
    priority: 'normal',
    due_at,
    done_at: null,
    note: '',
    created_at: '2026-12-01T00:00:00Z',
    lead_name: null,
    lead_phone: null,
    assignee_name: AGENT.full_name,
  }
}

beforeEach(async () => {
  listed.length = 0
  openTasks = [task(1, '2026-12-08T09:00:00Z'), task(2, '2026-12-08T15:00:00Z'), task(3, '2026-12-10T05:00:00Z')]
  vi.spyOn(Date, 'now').mockReturnValue(NOW)
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...taskTexts }))
  await loadLanguage('en')
})

async function mountAs(user: User, address = '/tasks', preparing = false) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const crm = useCrmStore()
  crm.user = user
  crm.workspace = { mode: 'sample', preparing }
  crm.catalog = { stages: [], sources: [], courses: [], users: [ADMIN, AGENT] }
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/tasks', component: TasksPage }] })
  await router.push(address)
  const wrapper = mount(TasksPage, {
    global: { plugins: [pinia, router, [VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  await flushPromises()
  return wrapper
}

describe('TasksPage', () => {
  it('shows an agent their own follow-ups, with no person selector and no avatars', async () => {
    const page = await mountAs(AGENT)
    expect(listed).toEqual([{ scope: 'open', assignee_id: AGENT.id }])
    expect(page.find('[data-tasks-person]').exists()).toBe(false)
    expect(page.find('.task-row__assignee').exists()).toBe(false)
    expect(page.text()).toContain('3 open follow-ups · 1 overdue')
    expect(page.findAll('[data-task-group]').map((group) => [group.attributes('data-task-group'), group.findAll('[data-task-row]').length])).toEqual([
      ['overdue', 1],
      ['today', 1],
    ])
  })

  it('shows leadership everyone’s follow-ups with the assignee on each row', async () => {
    const page = await mountAs(ADMIN)
    expect(listed).toEqual([{ scope: 'open', assignee_id: null }])
    expect(page.find('[data-tasks-person]').exists()).toBe(true)
    expect(page.findAll('.task-row__assignee')).toHaveLength(2)
  })

  it.each([
    ['/tasks?view=upcoming', [['2026-12-10', 1]]],
    ['/tasks?view=overdue', [['2026-12-08', 1]]],
    [
      '/tasks?view=whatever',
      [
        ['overdue', 1],
        ['today', 1],
      ],
    ],
  ])('%s shows its groups', async (address, groups) => {
    const page = await mountAs(AGENT, address)
    expect(page.findAll('[data-task-group]').map((group) => [group.attributes('data-task-group'), group.findAll('[data-task-row]').length])).toEqual(
      groups,
    )
  })

  it('says every promise is kept when nothing is open, and offers a follow-up', async () => {
    openTasks = []
    const page = await mountAs(AGENT)
    expect(page.text()).toContain('Nothing is open. Every promise is kept.')
    expect(page.get('[data-tasks-empty="today"]').text()).toContain('Nothing due today')
  })

  it.each([
    ['the figures are being prepared', true, null, 'The desk is preparing its figures.'],
    ['the engine is busy', false, new EngineError('busy', 'The desk is still preparing its figures.'), 'The desk is still preparing its figures.'],
    [
      'the core does not answer',
      false,
      new EngineError('core_offline', 'The Corvantis CRM core is not running.'),
      'The Corvantis CRM core is not running.',
    ],
  ])('counts nothing as 0 when %s, and says why', async (_, preparing, failure, sentence) => {
    if (failure) openTasks = failure
    const page = await mountAs(AGENT, '/tasks', preparing)
    expect(page.findAll('.ui-segment__count')).toHaveLength(0)
    expect(page.find('.ui-header__description').text()).not.toMatch(/\d/)
    expect(page.text()).toContain(sentence)
  })
})
