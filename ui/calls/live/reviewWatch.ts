import type { Call } from '../types'

// After a call ends LumoAI's review may still be on its way (the centre's
// reviewer answers later than the local one): the call is read again every
// 4 s while the after-call dialog is open, for at most 40 s, and replaced
// whenever its review differs from the one on screen.

export const REVIEW_EVERY_MS = 4_000
export const REVIEW_FOR_MS = 40_000

export interface ReviewWatchOptions {
  read: (callId: number) => Promise<Call>
  shown: () => Call | null
  watching: () => boolean
  replace: (call: Call) => void
}

export interface ReviewWatch {
  start: (callId: number) => void
  stop: () => void
}

const reviewText = (call: Call | null) => JSON.stringify(call?.ai ?? null)

/** Whether two reads of a call carry the same review. */
export const sameReview = (a: Call | null, b: Call | null): boolean => reviewText(a) === reviewText(b)

export function createReviewWatch(options: ReviewWatchOptions): ReviewWatch {
  let timer: ReturnType<typeof setInterval> | null = null

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  async function readOnce(callId: number): Promise<void> {
    try {
      const fresh = await options.read(callId)
      if (!sameReview(fresh, options.shown())) options.replace(fresh)
    } catch {
      // The review may come later; the call itself is safely finished.
    }
  }

  function start(callId: number): void {
    stop()
    const until = Date.now() + REVIEW_FOR_MS
    timer = setInterval(() => {
      if (!options.watching() || Date.now() > until) return stop()
      void readOnce(callId)
    }, REVIEW_EVERY_MS)
  }

  return { start, stop }
}
