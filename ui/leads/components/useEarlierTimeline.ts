import { computed, ref, toValue, watch, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { useMutation } from '@tanstack/vue-query'
import { engineApi } from '../../api/engineApi'
import type { PanelActivity, TimelinePage } from '../../api/leadRead'

export type { TimelinePage } from '../../api/leadRead'

export interface UseEarlierTimelineOptions {
  /** The lead whose timeline this is. */
  leadId: MaybeRefOrGetter<number>
  /** The lead's cached read: its newest page of the timeline. */
  read: MaybeRefOrGetter<TimelinePage | null>
}

export interface EarlierTimeline {
  /** The newest page with every earlier page shown so far, newest first. */
  entries: ComputedRef<PanelActivity[]>
  /** Whether the lead holds entries older than the oldest shown. */
  more: ComputedRef<boolean>
  /** Whether an earlier page is on its way. */
  loading: ComputedRef<boolean>
  /** Reads the page before the oldest entry shown and adds it. */
  showEarlier: () => void
}

const newestFirst = (a: PanelActivity, b: PanelActivity): number =>
  a.created_at === b.created_at ? b.id - a.id : a.created_at < b.created_at ? 1 : -1

/** The entries of both lists once each, newest first. */
export function mergeEntries(...lists: readonly PanelActivity[][]): PanelActivity[] {
  const byId = new Map<number, PanelActivity>()
  for (const list of lists) for (const entry of list) if (!byId.has(entry.id)) byId.set(entry.id, entry)
  return [...byId.values()].sort(newestFirst)
}

/**
 * The lead's timeline as the panel shows it: `leads.get` gives its newest
 * page, and each "show earlier" reads the page before the oldest entry shown.
 * The entries shown when an earlier page is read are kept with it, so a
 * refresh of the newest page (new entries pushing older ones off it) never
 * leaves a gap between the pages.
 */
export function useEarlierTimeline(options: UseEarlierTimelineOptions): EarlierTimeline {
  const kept = ref<PanelActivity[]>([])
  const keptMore = ref<boolean | null>(null)
  watch(
    () => toValue(options.leadId),
    () => {
      kept.value = []
      keptMore.value = null
    },
  )

  const newest = computed(() => toValue(options.read)?.activities ?? [])
  const entries = computed(() => mergeEntries(newest.value, kept.value))
  const more = computed(() => keptMore.value ?? toValue(options.read)?.more_activities ?? false)

  const earlier = useMutation({
    mutationFn: ({ leadId, before }: { leadId: number; before: number }) => engineApi.leads.earlierTimeline(leadId, before),
    onSuccess: (reply, asked) => {
      if (asked.leadId !== toValue(options.leadId)) return
      kept.value = mergeEntries(kept.value, entries.value, reply.activities)
      keptMore.value = reply.more_activities ?? false
    },
  })

  function showEarlier(): void {
    const oldest = entries.value.at(-1)
    if (!oldest || earlier.isPending.value) return
    earlier.mutate({ leadId: toValue(options.leadId), before: oldest.id })
  }

  return { entries, more, loading: computed(() => earlier.isPending.value), showEarlier }
}
