import type { QueryClient } from '@tanstack/vue-query'
import { translate } from '@kit'
import { EngineError } from '../api/engine'
import { refresh, type QueryGroup } from '../api/queries'

// Every change to a follow-up shows in these lists, in this order: the
// follow-up lists, today's dashboard, the open lead and the call queue.
export const TASK_CACHE_GROUPS: readonly QueryGroup[] = ['tasks', 'today', 'lead', 'calls-queue']

/** Makes every follow-up view stale and waits until the shown ones have read again. */
export async function refreshTaskCaches(queryClient: QueryClient): Promise<void> {
  await refresh(queryClient, TASK_CACHE_GROUPS)
}

/** The engine's words for a failed change, or the general sentence when it gave none. */
export function failureText(error: unknown): string {
  return error instanceof EngineError && error.message ? error.message : translate('crm.common.failed')
}
