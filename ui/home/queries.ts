import { useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api'
import { queryKey } from '../api/queries'

// The home page's own reads; the overview it shares with the reports page is
// read in reports/queries.ts.

/** The newest entries of the desk's activity, for the overview's feed. */
export function useRecentActivities() {
  return useQuery({ queryKey: queryKey('activities', 'recent'), queryFn: () => engineApi.activities.recent({ limit: 14 }) })
}

/** The agent's day: figures, queue and follow-ups. */
export function useTodayReport() {
  return useQuery({ queryKey: queryKey('today'), queryFn: () => engineApi.reports.today() })
}
