import type { RouteRecordRaw } from 'vue-router'

export const leadsRoutes: RouteRecordRaw[] = [{ path: 'leads', name: 'leads', component: () => import('./pages/LeadsPage.vue') }]
