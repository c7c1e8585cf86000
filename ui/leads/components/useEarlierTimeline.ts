import type { ComputedRef, MaybeRefOrGetter } from 'vue'
import { toValue } from 'vue'
import type { PanelActivity, TimelinePage } from '../../api/leadRead'
import { readEarlierTimeline } from '../queries'
import { byTimeNewestFirst } from './leadPanel'
import { mergeRows, useEarlierRows } from './useEarlierRows'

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

const newestFirst = byTimeNewestFirst<PanelActivity>((entry) => entry.created_at)

/** The entries of both lists once each, newest first. */
export function mergeEntries(...lists: readonly PanelActivity[][]): PanelActivity[] {
  return mergeRows(newestFirst, ...lists)
}

/** The lead's timeline as the panel shows it, a page at a time (useEarlierRows). */
export function useEarlierTimeline(options: UseEarlierTimelineOptions): EarlierTimeline {
  const timeline = useEarlierRows<PanelActivity>({
    ownerId: options.leadId,
    newest: () => toValue(options.read)?.activities ?? [],
    more: () => toValue(options.read)?.more_activities ?? false,
    list: 'timeline',
    newerFirst: newestFirst,
    read: readEarlierTimeline,
  })
  return { entries: timeline.rows, more: timeline.more, loading: timeline.loading, showEarlier: timeline.showEarlier }
}
