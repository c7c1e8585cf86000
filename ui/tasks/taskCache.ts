import type { QueryClient } from '@tanstack/vue-query'
import { translate } from '@kit'
import { EngineError } from '../api/engine'

// Every change to a follow-up shows in these lists, in this order: the
// follow-up lists, today's dashboard, the open lead and the call queue.
export const TASK_CACHE_GROUPS = ['tasks', 'today', 'lead', 'calls-queue'] as const

/** Makes every follow-up view stale and waits until the shown ones have read again. */
export async function refreshTaskCaches(queryClient: QueryClient): Promise<void> {
  await Promise.all(TASK_CACHE_GROUPS.map((group) => queryClient.invalidateQueries({ queryKey: [group] })))
}

/** The engine's words for a failed change, or the general sentence when it gave none. */
export function failureText(error: unknown): string {
  return error instanceof EngineError && error.message ? error.message : translate('crm.common.failed')
}
