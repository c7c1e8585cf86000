import type { RouteRecordRaw } from 'vue-router'

const AutomationEdit = () => import('./pages/AutomationEditPage.vue')

export const automationsRoutes: RouteRecordRaw[] = [
  { path: 'automations/new', name: 'automation-new', component: AutomationEdit },
  { path: 'automations/:automationId(\\d+)', name: 'automation', component: AutomationEdit },
  { path: 'automations', name: 'automations', component: () => import('./pages/AutomationsPage.vue') },
]
