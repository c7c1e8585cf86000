import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { callFixture } from '../../api/leadFixture'
import type { Call } from '../types'
import { createReviewWatch } from './reviewWatch'

const logged = callFixture(3)
const reviewed = callFixture(3, { ai: { score: 81, grade: 'B' } })

describe('watching for the review', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function watch(answers: (Call | Error)[], open = () => true) {
    let shown: Call = logged
    const read = vi.fn(() => {
      const next = answers.shift() ?? shown
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next)
    })
    const review = createReviewWatch({ read, shown: () => shown, watching: open, replace: (call) => (shown = call) })
    review.start(3)
    return { read, shown: () => shown, review }
  }

  it('replaces the call once its review arrives, after a failed read', async () => {
    const run = watch([logged, new Error('busy'), reviewed])
    await vi.advanceTimersByTimeAsync(8_000)
    expect(run.shown()).toBe(logged)
    await vi.advanceTimersByTimeAsync(4_000)
    expect(run.shown()).toBe(reviewed)
    expect(run.read).toHaveBeenCalledTimes(3)
  })

  it('reads every 4 s for at most 40 s', async () => {
    const run = watch([])
    await vi.advanceTimersByTimeAsync(120_000)
    expect(run.read).toHaveBeenCalledTimes(10)
  })

  it('stops once the dialog is closed', async () => {
    let open = true
    const run = watch([], () => open)
    await vi.advanceTimersByTimeAsync(4_000)
    open = false
    await vi.advanceTimersByTimeAsync(20_000)
    expect(run.read).toHaveBeenCalledTimes(1)
  })
})
