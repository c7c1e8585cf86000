import { computed, type ComputedRef, type Ref } from 'vue'
import { keepPreviousData, useQuery, type UseQueryReturnType } from '@tanstack/vue-query'
import { engineApi, useCrmStore } from '../api'
import { queryKey } from '../api/queries'
import type { Overview } from '../api/records/overview'
import type { Period } from './overview'

/**
 * The overview of the period; a new period keeps the last reply on screen
 * until its own arrives. A workspace without stages has no overview to ask
 * for (the engine refuses it): the query waits until the catalog has some.
 */
export function useOverview(period: Ref<Period> | ComputedRef<Period>): UseQueryReturnType<Overview, Error> {
  const crm = useCrmStore()
  return useQuery({
    queryKey: queryKey('overview', period),
    queryFn: () => engineApi.reports.overview(period.value),
    placeholderData: keepPreviousData,
    enabled: computed(() => crm.stages.length > 0),
  })
}
