import type { RouteRecordRaw } from 'vue-router'

const CampaignEdit = () => import('./pages/CampaignEditPage.vue')

export const campaignsRoutes: RouteRecordRaw[] = [
  { path: 'campaigns/new', name: 'campaign-new', component: CampaignEdit },
  { path: 'campaigns/:campaignId(\\d+)', name: 'campaign', component: CampaignEdit },
  { path: 'campaigns', name: 'campaigns', component: () => import('./pages/CampaignsPage.vue') },
]
