import type { RouteRecordRaw } from 'vue-router'

export const lumoaiRoutes: RouteRecordRaw[] = [
  { path: 'lumoai', name: 'lumoai', component: () => import('./pages/LumoAIPage.vue'), meta: { layout: 'full' } },
]
