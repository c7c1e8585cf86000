import { onScopeDispose, toValue, watch, type MaybeRefOrGetter } from 'vue'
import { EngineError } from '../../api/engine'
import type { Call } from '../types'

// Whether the call on screen is still this window's to act on. The window
// reads its call every few seconds while it is live (which is also how the
// engine hears that the window is still there), and at once when it is shown
// again; a call that is gone or was ended elsewhere is reported, so the window
// says so instead of pressing on a call that no longer exists.

export interface CallKeptOptions {
  /** The call this window may act on now; null while there is none (starting, finishing, ended). */
  callId: MaybeRefOrGetter<number | null>
  read: (id: number) => Promise<Call>
  /** The call was ended or removed elsewhere. */
  onGone: () => void
}

export interface CallKept {
  /** Reads the call now; the poll and a window shown again use the same check. */
  check: () => Promise<void>
}

/** How often a live window reads its call; well inside the engine's wait for a silent window. */
export const CALL_KEPT_EVERY_MS = 3_000

function lostBy(error: unknown): boolean {
  return error instanceof EngineError && error.code === 'not_found'
}

export function useCallKept(options: CallKeptOptions): CallKept {
  let timer: ReturnType<typeof setInterval> | null = null
  let inFlight = false

  async function check(): Promise<void> {
    const id = toValue(options.callId)
    if (id === null || inFlight) return
    inFlight = true
    let lost: boolean
    try {
      lost = (await options.read(id)).outcome !== null
    } catch (error) {
      // Only an answer that the call is gone counts; a poll that fails otherwise asks again later.
      lost = lostBy(error)
    } finally {
      inFlight = false
    }
    // The window may have moved on meanwhile (its own finish, another script).
    if (lost && toValue(options.callId) === id) options.onGone()
  }

  const onShown = () => {
    if (document.visibilityState === 'visible') void check()
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
    document.removeEventListener('visibilitychange', onShown)
  }

  watch(
    () => toValue(options.callId) !== null,
    (on) => {
      stop()
      if (!on) return
      timer = setInterval(() => void check(), CALL_KEPT_EVERY_MS)
      document.addEventListener('visibilitychange', onShown)
    },
    { immediate: true },
  )
  onScopeDispose(stop)

  return { check }
}
