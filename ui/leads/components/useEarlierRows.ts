import { computed, ref, shallowRef, toValue, watch, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { useMutation } from '@tanstack/vue-query'

/** A page of a list older than a row: its rows, and whether more lie past them. */
export interface EarlierPage<Row> {
  rows: Row[]
  more: boolean
}

export interface UseEarlierRowsOptions<Row extends { id: number }> {
  /** The record whose list this is (a lead, an automation); another starts the list anew. */
  ownerId: MaybeRefOrGetter<number>
  /** The rows of the cached read: the list's newest page. */
  newest: MaybeRefOrGetter<readonly Row[]>
  /** Whether the read says there are rows older than those. */
  more: MaybeRefOrGetter<boolean>
  /** Orders two rows newest first. */
  newerFirst: (a: Row, b: Row) => number
  /** Whether the list is shown oldest first (a conversation) rather than newest first. */
  oldestFirst?: boolean
  /** Reads the page of the owner's rows older than the row `before`. */
  read: (ownerId: number, before: number) => Promise<EarlierPage<Row>>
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
 * shown. The rows shown when an earlier page is read are kept with it, so a
 * refresh of the newest page (new rows pushing older ones off it) never
 * leaves a gap between the pages.
 */
export function useEarlierRows<Row extends { id: number }>(options: UseEarlierRowsOptions<Row>): EarlierRows<Row> {
  const kept = shallowRef<Row[]>([])
  const keptMore = ref<boolean | null>(null)
  watch(
    () => toValue(options.ownerId),
    () => {
      kept.value = []
      keptMore.value = null
    },
  )

  const newestFirst = computed(() => mergeRows(options.newerFirst, toValue(options.newest), kept.value))
  const rows = computed(() => (options.oldestFirst ? [...newestFirst.value].reverse() : newestFirst.value))
  const more = computed(() => keptMore.value ?? toValue(options.more))

  const earlier = useMutation({
    mutationFn: ({ ownerId, before }: { ownerId: number; before: number }) => options.read(ownerId, before),
    onSuccess: (page, asked) => {
      if (asked.ownerId !== toValue(options.ownerId)) return
      kept.value = mergeRows(options.newerFirst, kept.value, newestFirst.value, page.rows)
      keptMore.value = page.more
    },
  })

  function showEarlier(): void {
    const oldest = newestFirst.value.at(-1)
    if (!oldest || earlier.isPending.value) return
    earlier.mutate({ ownerId: toValue(options.ownerId), before: oldest.id })
  }

  return { rows, more, loading: computed(() => earlier.isPending.value), showEarlier }
}
