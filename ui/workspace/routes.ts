import type { RouteRecordRaw } from 'vue-router'

// The two pages through which people arrive; open without a session.
export const workspaceRoutes: RouteRecordRaw[] = [
  { path: '/welcome', name: 'welcome', component: () => import('./pages/WelcomePage.vue'), meta: { public: true } },
  { path: '/sign-in', name: 'sign-in', component: () => import('./pages/SignInPage.vue'), meta: { public: true } },
]
