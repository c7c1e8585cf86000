import type { RouteRecordRaw } from 'vue-router'

export const teamRoutes: RouteRecordRaw[] = [
  { path: 'team/:userId(\\d+)', name: 'team-member', component: () => import('./pages/TeamMemberPage.vue') },
  { path: 'team', name: 'team', component: () => import('./pages/TeamPage.vue'), meta: { admin: true } },
]
