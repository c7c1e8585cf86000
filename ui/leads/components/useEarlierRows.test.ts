import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { flushPromises, mount } from '@vue/test-utils'
import type { PanelMessage } from '../../api/leadRead'
import { refresh } from '../../api/queries'
import { EngineError } from '../../api/engine'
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

const toasts: string[] = []
vi.mock('../../common/toast', () => ({ toast: { error: (title: string) => toasts.push(title) } }))

const read = vi.fn<(leadId: number, before: number) => Promise<EarlierPage<PanelMessage>>>()
beforeEach(() => {
  read.mockReset()
  toasts.length = 0
})

const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
beforeEach(() => client.clear())

function mountConversation(newest: ReturnType<typeof ref<PanelMessage[]>>, more = true) {
  let rows!: ReturnType<typeof useEarlierRows<PanelMessage>>
  const View = defineComponent({
    setup() {
      rows = useEarlierRows({
        ownerId: 7,
        newest: () => newest.value ?? [],
        more,
        list: 'messages',
        newerFirst: messagesNewestFirst,
        oldestFirst: true,
        read,
      })
      return () => h('div')
    },
  })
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

  it('pages through to the end of the conversation and then asks nothing more', async () => {
    const rows = mountConversation(ref(oldestFirst(50, 59)))
    read.mockResolvedValueOnce({ rows: oldestFirst(40, 49), more: true }).mockResolvedValueOnce({ rows: oldestFirst(35, 39), more: false })

    for (let press = 0; press < 4; press++) {
      rows.showEarlier()
      await flushPromises()
    }
    expect(read.mock.calls).toEqual([
      [7, 50],
      [7, 40],
    ])
    expect(ids(rows.rows.value)).toEqual(ids(oldestFirst(35, 59)))
    expect(rows.more.value).toBe(false)
  })

  it("keeps the earlier pages under the lead's group, and a refresh of the group reads none of them again", async () => {
    const rows = mountConversation(ref(oldestFirst(50, 59)))
    read.mockResolvedValueOnce({ rows: oldestFirst(40, 49), more: true })
    rows.showEarlier()
    await flushPromises()
    expect(client.getQueryData(['lead', 7, 'earlier', 'messages'])).toBeDefined()

    await refresh(client, ['lead'])
    await flushPromises()
    expect(read).toHaveBeenCalledTimes(1)
    expect(ids(rows.rows.value)).toEqual(ids(oldestFirst(40, 59)))
  })

  it('says why a page failed, keeps what is shown, and reads it again on the next press', async () => {
    const rows = mountConversation(ref(oldestFirst(50, 59)))
    read.mockRejectedValueOnce(new EngineError('internal', 'The workspace is busy.')).mockResolvedValueOnce({ rows: oldestFirst(40, 49), more: true })

    rows.showEarlier()
    await flushPromises()
    expect(toasts).toEqual(['The workspace is busy.'])
    expect(ids(rows.rows.value)).toEqual(ids(oldestFirst(50, 59)))
    expect(rows.loading.value).toBe(false)

    rows.showEarlier()
    await flushPromises()
    expect(read.mock.calls).toEqual([
      [7, 50],
      [7, 50],
    ])
    expect(ids(rows.rows.value)).toEqual(ids(oldestFirst(40, 59)))
  })
})
