import { watch } from 'vue'
import { useQuery, useQueryClient } from '@tanstack/vue-query'
import { useCrmStore } from './crm'
import { engineApi } from './engineApi'
import { queryKey, refresh } from './queries'
import type { Catalog } from './types'

/**
 * Keeps the store's catalog (stages, sources, courses, people) in step with
 * the engine through the query cache: refreshing the `catalog` group reads it
 * again, and a catalog that came back different makes every cached query
 * stale, since lists, boards and reports all name its stages and people.
 * The store's catalog is read at sign-in; this only follows later changes,
 * such as the ones a sync with the centre brings.
 */
export function useLiveCatalog(): void {
  const crm = useCrmStore()
  const queryClient = useQueryClient()
  const catalog = useQuery({
    queryKey: queryKey('catalog'),
    queryFn: () => engineApi.catalog.get(),
    initialData: (): Catalog => crm.catalog,
    staleTime: Infinity,
  })
  watch(catalog.data, (next) => {
    if (!next || sameCatalog(next, crm.catalog)) return
    crm.catalog = next
    void refresh(queryClient)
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

function sameCatalog(a: Catalog, b: Catalog): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}
