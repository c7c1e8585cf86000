import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { flushPromises, mount } from '@vue/test-utils'

const get = vi.fn()
vi.mock('./engineApi', () => ({ engineApi: { leads: { get: (id: number) => get(id) } } }))

const { useLead } = await import('./useLead')

// The desk's own cache rules: a read counts as fresh for five seconds.
const client = new QueryClient({ defaultOptions: { queries: { staleTime: 5_000, retry: false } } })

async function openView(fresh: boolean) {
  const View = defineComponent({
    setup() {
      useLead({ id: 7, fresh })
      return () => h('div')
    },
  })
  const view = mount(View, { global: { plugins: [[VueQueryPlugin, { queryClient: client }]] } })
  await flushPromises()
  view.unmount()
}

beforeEach(() => {
  client.clear()
  get.mockReset()
  get.mockResolvedValue({ lead: { id: 7 } })
})

describe('useLead', () => {
  it('shares a recent read between views, and reads again for a view that asks for a fresh one', async () => {
    await openView(false)
    await openView(false)
    expect(get).toHaveBeenCalledTimes(1)
    await openView(true)
    expect(get).toHaveBeenCalledTimes(2)
  })
})
