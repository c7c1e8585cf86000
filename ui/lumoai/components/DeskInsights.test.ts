import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import type { AdviceCard } from '../../api/records/today'

let reply: AdviceCard[] | Error = []
vi.mock('../../api/engineApi', () => ({
  engineApi: { ai: { insights: () => (reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply)) } },
}))
const { default: DeskInsights } = await import('./DeskInsights.vue')

function card(id: string, tone: string, route: string, metric: string | null = '3'): AdviceCard {
  return { id, tone, title: `${id} title`, detail: `${id} detail`, metric, action: { label: `Open ${id}`, route } }
}

async function render() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] })
  await router.push('/')
  const wrapper = mount(DeskInsights, {
    props: { emptyText: 'Nothing stands out' },
    global: { plugins: [router, [VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  return { router, wrapper }
}

beforeEach(() => {
  reply = []
})

describe('the desk’s insight cards', () => {
  it('shows the cards in the engine’s order with their tone, figure and detail', async () => {
    reply = [
      card('waiting', 'danger', '/calls', '2 leads'),
      card('best-hour', 'primary', '/reports/activity', null),
      card('dear-source', 'neutral', '/reports/sources'),
    ]
    const { wrapper } = await render()
    const items = wrapper.findAll('[data-insight]')
    expect(items.map((item) => [item.attributes('data-insight'), item.attributes('data-tone')])).toEqual([
      ['waiting', 'danger'],
      ['best-hour', 'primary'],
      ['dear-source', 'neutral'],
    ])
    expect(items[0]?.text()).toContain('waiting title')
    expect(items[0]?.text()).toContain('waiting detail')
    expect(items[0]?.find('.insight__metric').text()).toBe('2 leads')
    expect(items[1]?.find('.insight__metric').exists()).toBe(false)
    expect(items[0]?.find('.insight__dot').attributes('style')).toContain('var(--c-danger)')
    expect(items[2]?.find('.insight__dot').attributes('style')).toContain('var(--c-subtle)')
  })

  it('follows a card’s action to the page it names', async () => {
    reply = [card('unread', 'warning', '/inbox'), card('overdue', 'warning', '/tasks')]
    const { router, wrapper } = await render()
    const action = wrapper.find('[data-insight="overdue"] a')
    expect(action.text()).toBe('Open overdue')
    await action.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/tasks')
  })

  it.each([
    ['no card', []],
    ['a failed read', new Error('error: the database is busy')],
  ])('says nothing stands out for %s', async (_, answer) => {
    reply = answer
    const { wrapper } = await render()
    expect(wrapper.find('[data-insights-empty]').text()).toBe('Nothing stands out')
    expect(wrapper.find('[data-insight]').exists()).toBe(false)
  })
})
