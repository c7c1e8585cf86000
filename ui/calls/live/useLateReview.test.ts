import { describe, expect, it, vi } from 'vitest'
import { createApp, effectScope, ref } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { flushPromises } from '@vue/test-utils'
import { callFixture } from '../../api/leadFixture'
import { refresh } from '../../api/queries'
import type { Call } from '../types'

const get = vi.fn<(id: number) => Promise<Call>>()
vi.mock('../../api/engineApi', () => ({ engineApi: { calls: { get: (id: number) => get(id) } } }))

const { useLateReview } = await import('./useLateReview')

const local = callFixture(8, { ai: { score: 57, grade: 'D', source: 'local' } })
const centre = callFixture(8, { ai: { score: 57, grade: 'D', source: 'centre', summary: 'From the centre.' } })

function watchCall(first: Call | null) {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } })
  const app = createApp({})
  app.use(VueQueryPlugin, { queryClient })
  const finished = ref<Call | null>(first)
  const replace = vi.fn((call: Call) => (finished.value = call))
  const scope = effectScope()
  app.runWithContext(() => scope.run(() => useLateReview({ finished, replace })))
  return { queryClient, finished, replace, stop: () => scope.stop() }
}

describe('a review that arrives late', () => {
  it('replaces the finished call when the events feed makes calls stale and the review changed', async () => {
    get.mockReset()
    get.mockResolvedValueOnce(local).mockResolvedValueOnce(centre)
    const run = watchCall(local)
    await flushPromises()
    expect(run.replace).not.toHaveBeenCalled()

    // What the events poller does when a call event arrives.
    await refresh(run.queryClient, ['call'])
    await flushPromises()
    expect(get).toHaveBeenCalledTimes(2)
    expect(run.replace).toHaveBeenCalledExactlyOnceWith(centre)
    expect(run.finished.value?.ai?.source).toBe('centre')
    run.stop()
  })

  it('reads nothing while no call has finished', async () => {
    get.mockReset()
    const run = watchCall(null)
    await flushPromises()
    expect(get).not.toHaveBeenCalled()
    run.stop()
  })
})
