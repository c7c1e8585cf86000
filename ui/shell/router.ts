import { createRouter, createWebHistory, type RouteLocationNormalized, type RouteLocationRaw, type Router, type RouterHistory } from 'vue-router'
import type { QueryClient } from '@tanstack/vue-query'
import { hasToken, setUnauthorizedHandler } from '../api/engine'
import { useCrmStore } from '../api/crm'
import { returnAddress } from '../workspace/signIn'
import { routes } from './routes'

/** Decides where a navigation may go: workspace mode first, then session, then role. */
export async function guard(to: RouteLocationNormalized): Promise<true | RouteLocationRaw> {
  const crm = useCrmStore()
  if (!crm.workspaceChecked) await crm.loadWorkspace()
  if (crm.mode === 'new') return to.name === 'welcome' ? true : { name: 'welcome' }
  if (to.name === 'welcome') return { name: 'sign-in' }
  if (!crm.user && hasToken()) {
    try {
      await crm.restore()
    } catch {
      // The user stays signed out for this navigation.
    }
  }
  // Signed in already (a kept session, restored): the sign-in page goes on to where the person was.
  if (to.meta.public) return crm.user && to.name === 'sign-in' ? returnAddress(to.query.next) : true
  const user = crm.user
  if (user) {
    const ownCard = { name: 'team-member', params: { userId: String(user.id) } }
    if (!crm.isAdmin && to.matched.some((record) => record.meta.admin)) return ownCard
    if (!crm.isAdmin && to.name === 'team-member' && to.params.userId !== String(user.id)) return ownCard
    return true
  }
  return to.fullPath === '/' ? { name: 'sign-in' } : { name: 'sign-in', query: { next: to.fullPath } }
}

/**
 * The router with its guard, and the handler for a session the engine has
 * ended: forget the user, empty the cache and show the sign-in page, once.
 */
export function createAppRouter(queryClient: QueryClient, history: RouterHistory = createWebHistory('/')): Router {
  const router = createRouter({ history, routes })
  setUnauthorizedHandler(() => {
    const crm = useCrmStore()
    if (!crm.user) return
    crm.user = null
    queryClient.clear()
    void router.replace({ name: 'sign-in' })
  })
  router.beforeEach(guard)
  router.afterEach(startAtTheTop)
  return router
}

/**
 * A new page opens at the top of the window: the welcome form or a long
 * sign-in page scrolled on a phone must not carry its scroll into the desk.
 * The frame's own scroll memory takes over once it is shown.
 */
function startAtTheTop(to: RouteLocationNormalized, from: RouteLocationNormalized, failure?: unknown): void {
  if (failure || to.path === from.path) return
  const page = document.scrollingElement
  if (page) page.scrollTop = 0
}
