import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { flushPromises, mount } from '@vue/test-utils'
import type { AutomationRun, RunFilters } from '../api/records/automations'

const runs = vi.fn<(filters: RunFilters) => Promise<AutomationRun[]>>()
vi.mock('../api', () => ({ engineApi: { automations: { runs: (filters: RunFilters) => runs(filters) } } }))
const { useRunPages } = await import('./useRunPages')

// Run n started at second n, so a higher number is newer. The engine's list
// is newest first; `limit` rows at most, after `before` when it is given.
const run = (n: number): AutomationRun => ({
  id: n,
  automation_id: 1,
  automation_name: 'Welcome',
  lead_id: 3,
  lead_name: 'Madina',
  status: 'done',
  steps: [],
  started_at: `2026-12-01T00:00:${String(n).padStart(2, '0')}Z`,
})
function engineWith(count: number) {
  const stored = Array.from({ length: count }, (_, at) => run(count - at))
  runs.mockImplementation((filters) => {
    const { before, limit = 50 } = filters
    return Promise.resolve(stored.filter((one) => before === undefined || one.id < before).slice(0, limit))
  })
}

function mountPages(pageSize: number, filters = ref<RunFilters>({ automation_id: 1 })) {
  let pages!: ReturnType<typeof useRunPages>
  const View = defineComponent({
    setup() {
      pages = useRunPages({ filters, pageSize, ownerId: () => filters.value.automation_id ?? 0 })
      return () => h('div')
    },
  })
  const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  mount(View, { global: { plugins: [[VueQueryPlugin, { queryClient: client }]] } })
  return pages
}
const ids = (list: AutomationRun[]) => list.map((one) => one.id)

beforeEach(() => {
  runs.mockReset()
})

describe('runs read a page at a time', () => {
  it.each([
    ['fewer runs than a page', 2, [2, 1], false],
    ['exactly a page', 3, [3, 2, 1], false],
    ['one run more than a page', 4, [4, 3, 2], true],
  ])('knows from one run past the page whether more are left: %s', async (_name, count, shown, more) => {
    engineWith(count)
    const pages = mountPages(3)
    await flushPromises()
    expect(runs).toHaveBeenCalledWith({ automation_id: 1, limit: 4 })
    expect(ids(pages.runs.value)).toEqual(shown)
    expect(pages.more.value).toBe(more)
  })

  it('reaches every run, each page read after the oldest run shown', async () => {
    engineWith(8)
    const pages = mountPages(3)
    await flushPromises()
    pages.showEarlier()
    await flushPromises()
    expect(runs).toHaveBeenLastCalledWith({ automation_id: 1, before: 6, limit: 4 })
    expect(pages.more.value).toBe(true)
    pages.showEarlier()
    await flushPromises()
    expect(runs).toHaveBeenLastCalledWith({ automation_id: 1, before: 3, limit: 4 })
    expect(ids(pages.runs.value)).toEqual([8, 7, 6, 5, 4, 3, 2, 1])
    expect(pages.more.value).toBe(false)
  })

  it('starts anew for another automation', async () => {
    engineWith(5)
    const filters = ref<RunFilters>({ automation_id: 1 })
    const pages = mountPages(2, filters)
    await flushPromises()
    pages.showEarlier()
    await flushPromises()
    expect(ids(pages.runs.value)).toEqual([5, 4, 3, 2])
    runs.mockResolvedValue([run(9)])
    filters.value = { automation_id: 2 }
    await flushPromises()
    expect(ids(pages.runs.value)).toEqual([9])
    expect(pages.more.value).toBe(false)
  })
})
