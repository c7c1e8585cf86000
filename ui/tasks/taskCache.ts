import type { QueryClient } from '@tanstack/vue-query'
import { refresh, type QueryGroup } from '../api/queries'

// Every change to a follow-up shows in these lists, in this order: the
// follow-up lists, today's dashboard, the open lead and the call queue.
export const TASK_CACHE_GROUPS: readonly QueryGroup[] = ['tasks', 'today', 'lead', 'calls-queue']

/** Makes every follow-up view stale and waits until the shown ones have read again. */
export async function refreshTaskCaches(queryClient: QueryClient): Promise<void> {
  await refresh(queryClient, TASK_CACHE_GROUPS)
}
