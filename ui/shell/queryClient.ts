import { messageOf } from '../api/messageOf'
import { MutationCache, QueryClient } from '@tanstack/vue-query'
import { toast } from '../common/toast'

/**
 * The query cache: fresh for 5 s, kept 5 min after its last user, never
 * retried or refetched on focus. A failed change without its own error
 * handling shows the engine's message, or the generic one.
 */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 5_000, gcTime: 300_000, refetchOnWindowFocus: false, retry: false },
      mutations: { retry: false },
    },
    mutationCache: new MutationCache({
      onError: (error, _variables, _context, mutation) => {
        if (mutation.options.onError) return
        toast.error(messageOf(error))
      },
    }),
  })
}
