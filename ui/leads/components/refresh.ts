import type { QueryClient } from '@tanstack/vue-query'

/** Refreshes every cached query whose key begins with one of the groups. */
export function refreshGroups(queryClient: QueryClient, groups: readonly string[]): Promise<void> {
  const wanted = new Set(groups)
  return queryClient.invalidateQueries({ predicate: (query) => wanted.has(String(query.queryKey[0])) })
}
