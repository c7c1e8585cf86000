import { computed, toValue, watch, type MaybeRefOrGetter } from 'vue'
import { useCall } from '../queries'
import type { Call } from '../types'
import { sameReview } from './reviewWatch'

// A review that arrives after the after-call watch has given up (the centre's
// reviewer may answer a minute and a half after the call) announces itself on
// the events feed, which makes the "call" group stale: the finished call is
// read again then and replaced when its review changed.

export interface LateReviewOptions {
  finished: MaybeRefOrGetter<Call | null>
  replace: (call: Call) => void
}

export function useLateReview(options: LateReviewOptions): void {
  const callId = computed(() => toValue(options.finished)?.id ?? null)
  const read = useCall(callId)
  watch(read.data, (fresh) => {
    const shown = toValue(options.finished)
    if (fresh && fresh.id === callId.value && !sameReview(fresh, shown)) options.replace(fresh)
  })
}
