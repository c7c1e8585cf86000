import { computed, onScopeDispose, ref, toValue, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { liveSeconds } from '../rules'

// The clock of a live call: whole seconds since the engine started the call,
// moving once a second, and the stored duration once the call is finished.

export interface CallClockOptions {
  /** The finished call's duration; null while the call runs. */
  finishedSeconds: MaybeRefOrGetter<number | null>
}

export interface CallClock {
  seconds: ComputedRef<number>
  /** Counts from the engine's start of the call, or from now when that is unreadable or still ahead. */
  restart: (startedAt: string) => void
  /** Reads the time now, without waiting for the next second. */
  refresh: () => void
}

export function useCallClock(options: CallClockOptions): CallClock {
  const startedAt = ref(Date.now())
  const now = ref(Date.now())
  const ticker = setInterval(() => (now.value = Date.now()), 1_000)
  onScopeDispose(() => clearInterval(ticker))

  const seconds = computed(() => liveSeconds(startedAt.value, now.value, toValue(options.finishedSeconds)))

  function restart(text: string): void {
    const at = Date.parse(text)
    startedAt.value = Math.min(Number.isNaN(at) ? Date.now() : at, Date.now())
    now.value = Date.now()
  }

  return { seconds, restart, refresh: () => (now.value = Date.now()) }
}
