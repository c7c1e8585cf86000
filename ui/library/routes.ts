import type { RouteRecordRaw } from 'vue-router'

const ScriptEdit = () => import('./pages/ScriptEditPage.vue')

export const libraryRoutes: RouteRecordRaw[] = [
  { path: 'library/scripts/new', name: 'script-new', component: ScriptEdit },
  { path: 'library/scripts/:scriptId(\\d+)', name: 'script', component: ScriptEdit },
  { path: 'library/:section?', name: 'library', component: () => import('./pages/LibraryPage.vue') },
]
