import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { useCallClock } from './useCallClock'

const NOW = Date.parse('2026-12-08T09:00:30Z')
let scope = effectScope()
beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  scope = effectScope()
})
afterEach(() => {
  scope.stop()
  vi.useRealTimers()
})

function clock(finishedSeconds = ref<number | null>(null)) {
  const made = scope.run(() => useCallClock({ finishedSeconds }))
  if (!made) throw new Error('no clock')
  return made
}

describe('the call clock', () => {
  it.each([
    ['the engine started the call earlier', '2026-12-08T09:00:00Z', 30],
    ['the engine’s start is still ahead', '2026-12-08T09:05:00Z', 0],
    ['the engine’s start cannot be read', 'soon', 0],
  ])('when %s, counts from there', (_name, startedAt, seconds) => {
    const shown = clock()
    shown.restart(startedAt)
    expect(shown.seconds.value).toBe(seconds)
  })

  it('moves once a second, keeps its start on a refresh, and stops at the finished call’s length', async () => {
    const finished = ref<number | null>(null)
    const shown = clock(finished)
    shown.restart('2026-12-08T09:00:00Z')
    await vi.advanceTimersByTimeAsync(5_000)
    expect(shown.seconds.value).toBe(35)
    shown.refresh()
    expect(shown.seconds.value).toBe(35)
    finished.value = 33
    await vi.advanceTimersByTimeAsync(5_000)
    expect(shown.seconds.value).toBe(33)
  })

  it('stops ticking once its scope ends', () => {
    clock()
    expect(vi.getTimerCount()).toBe(1)
    scope.stop()
    expect(vi.getTimerCount()).toBe(0)
  })
})
