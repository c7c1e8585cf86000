import { computed, toValue, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import type { AutomationRun, RunFilters } from '../api/records/automations'
import { byTimeNewestFirst } from '../leads/components/leadPanel'
import { useEarlierRows } from '../leads/components/useEarlierRows'
import { readRunPage, useNewestRuns } from './queries'

export interface UseRunPagesOptions {
  /** Whose runs: an automation's, a lead's, or everyone's. */
  filters: MaybeRefOrGetter<Omit<RunFilters, 'limit' | 'before'>>
  /** The runs shown a page at a time. */
  pageSize: number
  /** Another owner (an automation, a lead) starts the list anew. */
  ownerId: MaybeRefOrGetter<number>
  enabled?: MaybeRefOrGetter<boolean>
}

export interface RunPages {
  /** Whether the newest page is still on its way. */
  pending: ComputedRef<boolean>
  /** Why the newest page could not be read, else null. */
  error: ComputedRef<Error | null>
  retry: () => void
  /** Every run shown so far, newest first. */
  runs: ComputedRef<AutomationRun[]>
  /** Whether runs older than the oldest shown are left. */
  more: ComputedRef<boolean>
  loading: ComputedRef<boolean>
  showEarlier: () => void
}

const newerFirst = byTimeNewestFirst<AutomationRun>((run) => run.started_at)

/**
 * The runs list a page at a time: each page is read with one run more than
 * it shows, so that the page knows whether runs are left past it, and
 * "Show earlier" reads on from the oldest run shown, whatever the count.
 */
export function useRunPages(options: UseRunPagesOptions): RunPages {
  const size = options.pageSize
  const filters = computed(() => toValue(options.filters))
  const newest = useNewestRuns(filters, size, () => toValue(options.enabled) ?? true)
  const pages = useEarlierRows<AutomationRun>({
    ownerId: options.ownerId,
    group: 'automation-runs',
    list: 'runs',
    newest: () => newest.data.value?.rows ?? [],
    more: () => newest.data.value?.more ?? false,
    newerFirst,
    read: (_owner, before) => readRunPage({ ...filters.value, before }, size),
  })
  return {
    pending: computed(() => newest.isPending.value),
    error: computed(() => newest.error.value),
    retry: () => void newest.refetch(),
    runs: pages.rows,
    more: pages.more,
    loading: pages.loading,
    showEarlier: pages.showEarlier,
  }
}
