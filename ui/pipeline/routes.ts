import type { RouteRecordRaw } from 'vue-router'

// The board runs across the whole width, so more stages stand side by side.
export const pipelineRoutes: RouteRecordRaw[] = [
  { path: 'pipeline', name: 'pipeline', component: () => import('./pages/PipelinePage.vue'), meta: { layout: 'full' } },
]
