import { computed, type ComputedRef } from 'vue'
import { useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { queryKey } from '../api/queries'

// The calls page's three reads. Each key starts with its refresh group, so the
// events poller and the live call refresh them with everything else.

type Scope = () => number | null

export function useCallQueue(scope: Scope) {
  return useQuery({
    queryKey: queryKey('calls-queue', scope),
    queryFn: () => engineApi.calls.queue({ user_id: scope() }),
  })
}

export function useTodayCalls(scope: Scope) {
  return useQuery({
    queryKey: queryKey('calls', 'today', scope),
    queryFn: () => engineApi.calls.list({ user_id: scope(), days: 1, limit: 500 }),
  })
}

export function useCallHistory(scope: Scope, outcome: () => string | null, days: () => number) {
  return useQuery({
    queryKey: queryKey('calls', 'history', scope, outcome, days),
    queryFn: () => engineApi.calls.list({ user_id: scope(), outcome: outcome(), days: days(), limit: 500 }),
  })
}

/** The list a query answered, or an empty one while it has none. */
export function listOf<T>(data: { value: T[] | undefined }): ComputedRef<T[]> {
  return computed(() => (Array.isArray(data.value) ? data.value : []))
}
