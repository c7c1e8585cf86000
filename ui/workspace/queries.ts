import { useQuery } from '@tanstack/vue-query'
import { EngineError } from '../api/engine'
import { engineApi } from '../api/engineApi'
import { queryKey } from '../api/queries'

/** How often the sign-in page asks again while the engine does not answer. */
const CORE_RETRY_MS = 2_000

/** Whether the engine itself did not answer. */
export function isCoreOffline(error: unknown): boolean {
  return error instanceof EngineError && error.code === 'core_offline'
}

/**
 * The sample accounts the sign-in page offers. Asking for them also tells
 * whether the engine answers at all: while it does not, the question is asked
 * again every two seconds.
 */
export function useSampleAccounts() {
  return useQuery({
    queryKey: queryKey('accounts'),
    queryFn: () => engineApi.auth.accounts(),
    refetchInterval: (query) => (isCoreOffline(query.state.error) ? CORE_RETRY_MS : false),
  })
}
