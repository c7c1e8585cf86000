import type { RouteRecordRaw } from 'vue-router'
import { automationsRoutes } from '../automations/routes'
import { callsRoutes } from '../calls/routes'
import { campaignsRoutes } from '../campaigns/routes'
import { homeRoutes } from '../home/routes'
import { inboxRoutes } from '../inbox/routes'
import { leadsRoutes } from '../leads/routes'
import { libraryRoutes } from '../library/routes'
import { lumoaiRoutes } from '../lumoai/routes'
import { pipelineRoutes } from '../pipeline/routes'
import { reportsRoutes } from '../reports/routes'
import { settingsRoutes } from '../settings/routes'
import { tasksRoutes } from '../tasks/routes'
import { teamRoutes } from '../team/routes'
import { workspaceRoutes } from '../workspace/routes'
import PageFrame from './PageFrame.vue'

declare module 'vue-router' {
  interface RouteMeta {
    /** Open without a signed-in user. */
    public?: boolean
    /** For administrators only. */
    admin?: boolean
    /** A full-height page without the centred column. */
    layout?: 'full'
  }
}

export const routes: RouteRecordRaw[] = [
  ...workspaceRoutes,
  {
    path: '/',
    component: () => import('./CrmShell.vue'),
    children: [
      {
        path: '',
        component: PageFrame,
        children: [
          ...homeRoutes,
          ...leadsRoutes,
          ...pipelineRoutes,
          ...callsRoutes,
          ...inboxRoutes,
          ...tasksRoutes,
          ...campaignsRoutes,
          ...automationsRoutes,
          ...libraryRoutes,
          ...lumoaiRoutes,
          ...teamRoutes,
          ...reportsRoutes,
          ...settingsRoutes,
          { path: ':pathMatch(.*)*', name: 'not-found', component: () => import('./NotFound.vue') },
        ],
      },
    ],
  },
]
