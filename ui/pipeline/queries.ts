import { toValue, type MaybeRefOrGetter } from 'vue'
import { useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api'
import { queryKey } from '../api/queries'

// The board's reads: one list of leads per kind of stage.

/** How many leads of each kind the board shows, in which order. */
export const BOARD_LISTS = {
  open: { limit: 400, sort: '-score' },
  won: { limit: 30, sort: '-updated_at' },
  lost: { limit: 30, sort: '-updated_at' },
} as const
export type BoardList = keyof typeof BOARD_LISTS

/** The leads in stages of one kind, of one owner or of everyone (null). */
export function useBoardLeads(kind: BoardList, ownerId: MaybeRefOrGetter<number | null>) {
  return useQuery({
    queryKey: queryKey('leads', 'pipeline', kind, ownerId),
    queryFn: () => {
      const owner = toValue(ownerId)
      return engineApi.leads.list({ stage_kind: kind, ...BOARD_LISTS[kind], ...(owner !== null ? { owner_id: owner } : {}) })
    },
  })
}
