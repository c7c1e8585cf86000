import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createLineQueue, wait } from './lineQueue'

describe('the line queue', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('runs tasks one after another, a slow one holding back the next', async () => {
    const queue = createLineQueue()
    const shown: string[] = []
    queue.push(() => void shown.push('agent'))
    queue.push(async () => {
      shown.push('typing')
      await wait(1_000)
    })
    queue.push(() => void shown.push('family'))
    await vi.advanceTimersByTimeAsync(0)
    expect(shown).toEqual(['agent', 'typing'])
    await vi.advanceTimersByTimeAsync(1_000)
    expect(shown).toEqual(['agent', 'typing', 'family'])
  })

  it('keeps going after a task that fails', async () => {
    const queue = createLineQueue()
    const shown: string[] = []
    queue.push(() => {
      throw new Error('no')
    })
    queue.push(() => void shown.push('after'))
    await vi.advanceTimersByTimeAsync(0)
    expect(shown).toEqual(['after'])
  })

  it('waits for the queue to drain, but no longer than asked', async () => {
    const queue = createLineQueue()
    let drained = false
    queue.push(() => wait(5_000))
    void queue.drain(1_500).then(() => (drained = true))
    await vi.advanceTimersByTimeAsync(1_499)
    expect(drained).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(drained).toBe(true)
  })

  it('drops waiting and later tasks once stopped', async () => {
    const queue = createLineQueue()
    const shown: string[] = []
    queue.push(() => wait(100))
    queue.push(() => void shown.push('late'))
    queue.stop()
    queue.push(() => void shown.push('later'))
    await vi.advanceTimersByTimeAsync(200)
    expect(shown).toEqual([])
  })
})
