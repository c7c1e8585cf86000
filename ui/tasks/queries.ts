import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { knownId, queryKey } from '../api/queries'

// The follow-up lists and the one follow-up the dialog edits. Their writes
// make every follow-up view stale through taskCache.ts.

/** One person's follow-ups (everyone's for null), open or done; `enabled` holds the read back. */
export function useTaskList(scope: 'open' | 'done', assignee: MaybeRefOrGetter<number | null>, enabled: MaybeRefOrGetter<boolean> = true) {
  return useQuery({
    queryKey: queryKey('tasks', scope, assignee),
    queryFn: () => engineApi.tasks.list({ scope, assignee_id: toValue(assignee) }),
    enabled: computed(() => toValue(enabled)),
  })
}

/** One follow-up whole (a list may give its note cut), read while `enabled`. */
export function useTask(id: MaybeRefOrGetter<number | null>, enabled: MaybeRefOrGetter<boolean>) {
  return useQuery({
    queryKey: queryKey('tasks', 'one', id),
    queryFn: () => engineApi.tasks.get(knownId(toValue(id))),
    enabled: computed(() => toValue(enabled)),
  })
}
