import type { RouteRecordRaw } from 'vue-router'

export const inboxRoutes: RouteRecordRaw[] = [
  { path: 'inbox', name: 'inbox', component: () => import('./pages/InboxPage.vue'), meta: { layout: 'full' } },
  { path: 'inbox/sent', name: 'inbox-sent', component: () => import('./pages/OutboxPage.vue') },
]
