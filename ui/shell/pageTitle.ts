import { shallowRef, toValue, watchEffect, onScopeDispose, type MaybeRefOrGetter } from 'vue'
import { useRoute, type RouteLocationNormalizedLoaded, type RouteRecordNormalized } from 'vue-router'

// The name a page gives itself: the last breadcrumb and the start of the
// window title. It counts while the route record that was current when the
// page named itself is still matched; the latest call wins.

interface Named {
  owner: symbol
  record: RouteRecordNormalized
  title: string
}

const named = shallowRef<Named | null>(null)

export function usePageTitle(title: MaybeRefOrGetter<string | null | undefined>): void {
  const route = useRoute()
  const record = route.matched[route.matched.length - 1]
  if (!record) return
  const owner = Symbol('page title')
  const withdraw = () => {
    if (named.value?.owner === owner) named.value = null
  }
  watchEffect(() => {
    const text = (toValue(title) ?? '').trim()
    if (text) named.value = { owner, record, title: text }
    else withdraw()
  })
  onScopeDispose(withdraw)
}

/** The name set for this route, or none. */
export function currentPageTitle(route: Pick<RouteLocationNormalizedLoaded, 'matched'>): string | undefined {
  const current = named.value
  return current && route.matched.includes(current.record) ? current.title : undefined
}

export interface Crumb {
  label: string
  to?: string
}

/** "Last crumb · workspace · CorVantis CRM", empty parts left out. */
export function windowTitle(crumbs: readonly Crumb[], workspaceName: string, app: string): string {
  const last = crumbs[crumbs.length - 1]?.label ?? ''
  return [last, workspaceName, `CorVantis ${app}`].filter(Boolean).join(' · ')
}
