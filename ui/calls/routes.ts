import type { RouteRecordRaw } from 'vue-router'

export const callsRoutes: RouteRecordRaw[] = [
  {
    path: 'calls/live/:leadId(\\d+)',
    name: 'call-live',
    component: () => import('./pages/CallLivePage.vue'),
    meta: { layout: 'full' },
  },
  { path: 'calls/:section?', name: 'calls', component: () => import('./pages/CallsPage.vue') },
]
