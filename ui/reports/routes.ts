import type { RouteRecordRaw } from 'vue-router'

export const reportsRoutes: RouteRecordRaw[] = [{ path: 'reports/:section?', name: 'reports', component: () => import('./pages/ReportsPage.vue') }]
