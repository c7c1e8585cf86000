import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { flushPromises, mount } from '@vue/test-utils'
import type { PanelMessage } from '../../api/leadRead'
import { messagesNewestFirst } from './leadPanel'
import { useEarlierRows, type EarlierPage } from './useEarlierRows'

// Message n is written at minute n, so a higher number is newer; the lead's
// conversation is shown oldest first, as the record gives it.
const message = (n: number): PanelMessage => ({
  id: n,
  channel: 'sms',
  direction: 'out',
  subject: null,
  body: `Message ${n}`,
  user_name: null,
  created_at: `2026-12-01T00:${String(n).padStart(2, '0')}:00Z`,
})
const oldestFirst = (from: number, to: number): PanelMessage[] => {
  const list: PanelMessage[] = []
  for (let n = from; n <= to; n++) list.push(message(n))
  return list
}
const ids = (list: PanelMessage[]) => list.map((one) => one.id)

const read = vi.fn<(leadId: number, before: number) => Promise<EarlierPage<PanelMessage>>>()
beforeEach(() => read.mockReset())

function mountConversation(newest: ReturnType<typeof ref<PanelMessage[]>>, more = true) {
  let rows!: ReturnType<typeof useEarlierRows<PanelMessage>>
  const View = defineComponent({
    setup() {
      rows = useEarlierRows({
        ownerId: 7,
        newest: () => newest.value ?? [],
        more,
        newerFirst: messagesNewestFirst,
        oldestFirst: true,
        read,
      })
      return () => h('div')
    },
  })
  const client = new QueryClient({ defaultOptions: { mutations: { retry: false } } })
  mount(View, { global: { plugins: [[VueQueryPlugin, { queryClient: client }]] } })
  return rows
}

describe('a conversation read a page at a time', () => {
  it('reads the page before the first message shown and puts it above, oldest first', async () => {
    const newest = ref(oldestFirst(50, 59))
    const rows = mountConversation(newest)
    read
      .mockResolvedValueOnce({ rows: [...oldestFirst(40, 49)].reverse(), more: true })
      .mockResolvedValueOnce({ rows: oldestFirst(35, 39), more: false })

    rows.showEarlier()
    await flushPromises()
    expect(read).toHaveBeenLastCalledWith(7, 50)
    rows.showEarlier()
    await flushPromises()
    expect(read).toHaveBeenLastCalledWith(7, 40)
    expect(ids(rows.rows.value)).toEqual(ids(oldestFirst(35, 59)))
    expect(rows.more.value).toBe(false)

    // A new message pushes the oldest of the newest page off it: nothing goes missing.
    newest.value = oldestFirst(51, 60)
    expect(ids(rows.rows.value)).toEqual(ids(oldestFirst(35, 60)))
  })
})
