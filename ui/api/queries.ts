import type { QueryClient } from '@tanstack/vue-query'

// Every cached engine reply is keyed by a refresh group first: the events
// poller and the changes a page makes both make a whole group stale, so the
// group names are the one contract between the two.

/** The first element of every cached query's key. */
export const QUERY_GROUPS = [
  'accounts',
  'activities',
  'ai-agent',
  'ai-conversations',
  'ai-insights',
  'ai-status',
  'ai-team',
  'audience',
  'automation-runs',
  'automations',
  'call',
  'calls',
  'calls-queue',
  'campaign',
  'campaigns',
  'catalog',
  'centre',
  'conversations',
  'lead',
  'leads',
  'message-stats',
  'notices',
  'outbox',
  'overview',
  'script',
  'scripts',
  'tags',
  'tasks',
  'templates',
  'thread',
  'today',
] as const

export type QueryGroup = (typeof QUERY_GROUPS)[number]

const GROUP_NAMES: ReadonlySet<string> = new Set(QUERY_GROUPS)

export function isQueryGroup(name: string): name is QueryGroup {
  return GROUP_NAMES.has(name)
}

/**
 * A query key: the group, then whatever tells its queries apart (refs and
 * getters included, so the key follows them).
 */
export function queryKey<G extends QueryGroup, const P extends readonly unknown[]>(group: G, ...parts: P): [G, ...P] {
  return [group, ...parts]
}

/**
 * The id a query or change runs for. Its `enabled` (or the button's) waits
 * until the id is known, so running without one is a slip, refused here.
 */
export function knownId(id: number | null | undefined): number {
  if (id === null || id === undefined) throw new Error('Asked the engine before the record was chosen.')
  return id
}

/**
 * Makes stale every cached query whose key begins with one of the groups, or
 * every cached query when no groups are given. Queries a page shows read
 * again at once; the promise settles when they have.
 */
export async function refresh(queryClient: QueryClient, groups?: Iterable<QueryGroup>): Promise<void> {
  if (groups === undefined) return queryClient.invalidateQueries()
  await Promise.all([...new Set(groups)].map((group) => queryClient.invalidateQueries({ queryKey: [group] })))
}
