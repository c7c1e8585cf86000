import { watch } from 'vue'
import { useQuery, useQueryClient } from '@tanstack/vue-query'
import { CATALOG_KEY, readCatalog } from './catalogCache'
import { useCrmStore } from './crm'
import { refresh } from './queries'

/**
 * Keeps the catalog (stages, sources, courses, people) in step with the
 * engine while the desk is open: refreshing the `catalog` group reads it
 * again, and a catalog that came back different makes every cached query
 * stale, since lists, boards and reports all name its stages and people.
 * Sign-in puts the first catalog in the cache; this only follows later
 * changes, such as the ones a sync with the centre brings.
 */
export function useLiveCatalog(): void {
  const crm = useCrmStore()
  const queryClient = useQueryClient()
  const catalog = useQuery({ queryKey: CATALOG_KEY, queryFn: readCatalog, staleTime: Infinity })
  // The cache keeps the very same catalog when a read brings nothing new.
  watch(catalog.data, (next, before) => {
    if (next && before && next !== before) void refresh(queryClient)
  })
  // A finished sync cycle may have changed the catalog without any lead
  // changing with it (a new source, a renamed stage, a new colleague).
  watch(
    () => crm.workspace?.sync?.last_at,
    (finished, before) => {
      if (finished && before && finished !== before) void refresh(queryClient, ['catalog'])
    },
  )
}
