import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { flushPromises, mount } from '@vue/test-utils'
import type { PanelActivity } from '../../api/leadRead'
import type { TimelinePage } from './useEarlierTimeline'

const get = vi.fn()
vi.mock('../../api/engineApi', () => ({
  engineApi: { leads: { earlierTimeline: (id: number, before: number) => get(id, before) } },
}))

const { mergeEntries, useEarlierTimeline } = await import('./useEarlierTimeline')

// Entry n is written at minute n, so a higher number is newer.
const entry = (n: number): PanelActivity => ({
  id: n,
  kind: 'note',
  title: `Note ${n}`,
  body: null,
  user_name: null,
  created_at: `2026-12-01T00:${String(n).padStart(2, '0')}:00Z`,
})
const entries = (from: number, to: number): PanelActivity[] => {
  const list: PanelActivity[] = []
  for (let n = from; n >= to; n--) list.push(entry(n))
  return list
}
const page = (activities: PanelActivity[], more: boolean): TimelinePage => ({ activities, more_activities: more })
const ids = (list: PanelActivity[]) => list.map((one) => one.id)

function mountTimeline(read: ReturnType<typeof ref<TimelinePage | null>>, leadId = ref(7)) {
  let timeline!: ReturnType<typeof useEarlierTimeline>
  const View = defineComponent({
    setup() {
      timeline = useEarlierTimeline({ leadId, read: () => read.value ?? null })
      return () => h('div')
    },
  })
  const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  mount(View, { global: { plugins: [[VueQueryPlugin, { queryClient: client }]] } })
  return timeline
}

beforeEach(() => get.mockReset())

describe('mergeEntries', () => {
  it('keeps each entry once, newest first, the later id first within one instant', () => {
    const same = { ...entry(5), id: 9 }
    expect(ids(mergeEntries([entry(3), entry(5)], [entry(5), same, entry(1)]))).toEqual([9, 5, 3, 1])
  })
})

describe('useEarlierTimeline', () => {
  it('reads the page before the oldest entry shown and says when the timeline ends', async () => {
    const read = ref<TimelinePage | null>(page(entries(59, 50), true))
    const timeline = mountTimeline(read)
    expect(timeline.more.value).toBe(true)
    get.mockResolvedValueOnce(page(entries(49, 40), true)).mockResolvedValueOnce(page(entries(39, 35), false))

    timeline.showEarlier()
    await flushPromises()
    expect(get).toHaveBeenLastCalledWith(7, 50)
    timeline.showEarlier()
    await flushPromises()
    expect(get).toHaveBeenLastCalledWith(7, 40)
    expect(ids(timeline.entries.value)).toEqual(ids(entries(59, 35)))
    expect(timeline.more.value).toBe(false)
  })

  it('leaves no gap when new entries push older ones off the newest page', async () => {
    const read = ref<TimelinePage | null>(page(entries(59, 50), true))
    const timeline = mountTimeline(read)
    get.mockResolvedValueOnce(page(entries(49, 40), true))
    timeline.showEarlier()
    await flushPromises()
    // Three entries arrive: the refreshed newest page no longer holds 50 to 52.
    read.value = page([entry(62), entry(61), entry(60), ...entries(59, 53)], true)
    expect(ids(timeline.entries.value)).toEqual(ids(entries(62, 40)))
  })

  it('shows only the newest page of another lead', async () => {
    const read = ref<TimelinePage | null>(page(entries(59, 50), true))
    const leadId = ref(7)
    const timeline = mountTimeline(read, leadId)
    get.mockResolvedValueOnce(page(entries(49, 40), false))
    timeline.showEarlier()
    await flushPromises()
    leadId.value = 8
    read.value = page(entries(20, 11), true)
    await flushPromises()
    expect(ids(timeline.entries.value)).toEqual(ids(entries(20, 11)))
    expect(timeline.more.value).toBe(true)
  })
})
