import { computed, toValue, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import type { QueryGroup } from '../../api/queries'
import { useEarlierPages, type EarlierRead } from '../queries'

export type { EarlierPage } from '../queries'

export interface UseEarlierRowsOptions<Row extends { id: number }> {
  /** The record whose list this is (a lead, an automation); another starts the list anew. */
  ownerId: MaybeRefOrGetter<number>
  /** The query group the owner's reads are cached under: the lead's, unless said. */
  group?: QueryGroup
  /** Which of the owner's lists this is (its earlier pages are cached under it). */
  list: string
  /** The rows of the cached read: the list's newest page. */
  newest: MaybeRefOrGetter<readonly Row[]>
  /** Whether the read says there are rows older than those. */
  more: MaybeRefOrGetter<boolean>
  /** Orders two rows newest first. */
  newerFirst: (a: Row, b: Row) => number
  /** Whether the list is shown oldest first (a conversation) rather than newest first. */
  oldestFirst?: boolean
  /** Reads the page of the owner's rows older than the row `before`. */
  read: EarlierRead<Row>
}

export interface EarlierRows<Row> {
  /** The newest page with every earlier page shown so far, in the list's order. */
  rows: ComputedRef<Row[]>
  /** Whether the lead holds rows older than the oldest shown. */
  more: ComputedRef<boolean>
  /** Whether an earlier page is on its way. */
  loading: ComputedRef<boolean>
  /** Reads the page before the oldest row shown and adds it. */
  showEarlier: () => void
}

/** The rows of every list once each, newest first by `newerFirst`. */
export function mergeRows<Row extends { id: number }>(newerFirst: (a: Row, b: Row) => number, ...lists: readonly (readonly Row[])[]): Row[] {
  const byId = new Map<number, Row>()
  for (const list of lists) for (const row of list) if (!byId.has(row.id)) byId.set(row.id, row)
  return [...byId.values()].sort(newerFirst)
}

/**
 * One of the lead panel's lists read a page at a time: `leads.get` gives its
 * newest page, and each "show earlier" reads the page before the oldest row
 * shown (useEarlierPages). Another owner starts again from its newest page.
 */
export function useEarlierRows<Row extends { id: number }>(options: UseEarlierRowsOptions<Row>): EarlierRows<Row> {
  const merge = (...lists: readonly (readonly Row[])[]) => mergeRows(options.newerFirst, ...lists)
  const earlier = useEarlierPages<Row>({
    ownerId: options.ownerId,
    group: options.group,
    list: options.list,
    newest: () => toValue(options.newest),
    merge,
    read: options.read,
  })

  const newestFirst = computed(() => merge(toValue(options.newest), ...earlier.pages.value.map((page) => page.rows)))
  const rows = computed(() => (options.oldestFirst ? [...newestFirst.value].reverse() : newestFirst.value))
  const more = computed(() => earlier.pages.value.at(-1)?.more ?? toValue(options.more))

  return { rows, more, loading: earlier.loading, showEarlier: () => void earlier.readNext() }
}
