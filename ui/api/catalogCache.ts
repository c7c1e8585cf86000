import { hasInjectionContext, inject, onScopeDispose, shallowRef, type ShallowRef } from 'vue'
import { QueryClient, VUE_QUERY_CLIENT } from '@tanstack/vue-query'
import { engineApi } from './engineApi'
import { queryKey } from './queries'
import type { Catalog } from './types'

// The workspace's catalog (stages, sources, courses, people) is server data
// like any other reply, so the query cache keeps it, under its refresh group:
// the events poller, a sync and a sign-out reach it the way they reach every
// list. The crm store only reads it from there.

/** Where the query cache keeps the catalog. */
export const CATALOG_KEY = queryKey('catalog')

export function readCatalog(): Promise<Catalog> {
  return engineApi.catalog.get()
}

/**
 * The query cache of the app the caller runs in. A store made outside such an
 * app (a test of a part that reads no queries) keeps a cache of its own.
 */
export function appQueryClient(): QueryClient {
  const provided = hasInjectionContext() ? inject<QueryClient | null>(VUE_QUERY_CLIENT, null) : null
  return provided ?? new QueryClient()
}

/**
 * The catalog the cache holds, following every change to it: a read, a
 * reload, its removal when the cache is emptied. Undefined while it holds
 * none. Stops following when the caller's scope ends.
 */
export function followCachedCatalog(client: QueryClient): ShallowRef<Catalog | undefined> {
  const current = shallowRef(client.getQueryData<Catalog>(CATALOG_KEY))
  const stop = client.getQueryCache().subscribe((event) => {
    if (event.query.queryKey[0] === CATALOG_KEY[0]) current.value = client.getQueryData<Catalog>(CATALOG_KEY)
  })
  onScopeDispose(stop)
  return current
}
