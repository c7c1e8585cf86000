import { computed, toValue, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { knownId, queryKey } from '../api/queries'
import { recordingBusy } from './rules'

// The calls pages' reads. Each key starts with its refresh group, so the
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

/** One call whole (a listed call carries no transcript and cut notes); null reads nothing. */
export function useCall(id: MaybeRefOrGetter<number | null>) {
  return useQuery({
    queryKey: queryKey('call', id),
    queryFn: () => engineApi.calls.get(knownId(toValue(id))),
    enabled: computed(() => toValue(id) !== null),
  })
}

/** A call's newest recordings, read again every 5 s while one of them is still on its way. */
export function useCallRecordings(callId: MaybeRefOrGetter<number>) {
  return useQuery({
    queryKey: queryKey('calls', 'recordings', callId),
    queryFn: () => engineApi.recordings.list({ call_id: toValue(callId), limit: 5 }),
    retry: false,
    refetchInterval: (query) => (recordingBusy((query.state.data ?? []).map((entry) => entry.status)) ? 5_000 : false),
  })
}

/** The list a query answered, or an empty one while it has none. */
export function listOf<T>(data: { value: T[] | undefined }): ComputedRef<T[]> {
  return computed(() => (Array.isArray(data.value) ? data.value : []))
}
