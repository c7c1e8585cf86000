import type { RouteRecordRaw } from 'vue-router'

export const pipelineRoutes: RouteRecordRaw[] = [
  { path: 'pipeline', name: 'pipeline', component: () => import('./pages/PipelinePage.vue') },
]
