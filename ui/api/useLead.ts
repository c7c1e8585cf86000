import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { useQuery, type UseQueryReturnType } from '@tanstack/vue-query'
import { engineApi } from './engineApi'
import type { LeadRead } from './leadRead'
import { knownId, queryKey } from './queries'

export interface UseLeadOptions {
  /** The lead to read; null reads nothing. */
  id: MaybeRefOrGetter<number | null>
  /** False holds the read back (a closed dialog); true by default. */
  enabled?: MaybeRefOrGetter<boolean>
  /** True reads the lead again when the view opens, even if the cache holds a recent read. */
  fresh?: boolean
}

/**
 * One lead as `leads.get` gives it, cached under ['lead', id] so that every
 * view of the lead shares one read and one refresh.
 */
export function useLead(options: UseLeadOptions): UseQueryReturnType<LeadRead, Error> {
  const id = () => toValue(options.id)
  return useQuery({
    queryKey: queryKey('lead', id),
    queryFn: () => engineApi.leads.get(knownId(id())),
    enabled: computed(() => id() !== null && (toValue(options.enabled) ?? true)),
    refetchOnMount: options.fresh ? 'always' : true,
  })
}
