import type { Component } from 'vue'
import type { Badges } from '../api/types'
import {
  IcBolt,
  IcBoltDuo,
  IcCall,
  IcCallDuo,
  IcChecklist,
  IcChecklistDuo,
  IcKanban,
  IcKanbanDuo,
  IcLead,
  IcLeadDuo,
  IcMedal,
  IcMedalDuo,
  IcMegaphone,
  IcMegaphoneDuo,
  IcMessages,
  IcMessagesDuo,
  IcOverview,
  IcOverviewDuo,
  IcPodium,
  IcPodiumDuo,
  IcReports,
  IcReportsDuo,
  IcSettings,
  IcSettingsDuo,
  IcSparkles,
  IcSparklesDuo,
  IcTemplate,
  IcTemplateDuo,
  IcToday,
  IcTodayDuo,
} from '../common/icons'

export interface NavEntry {
  key: string
  title: string
  path: string
  icon: Component
  iconActive: Component
  hotkey?: string
  badge?: number
  /** What the badge counts and whose, in words (its scope differs by role). */
  badgeHint?: string
  urgent?: boolean
  tab?: boolean
  /** The shorter name a phone's tab bar shows where the title would not fit. */
  tabTitle?: string
}

export interface NavGroup {
  id: string
  title?: string
  entries: NavEntry[]
}

export interface NavModel {
  groups: NavGroup[]
  personal: NavEntry[]
}

export interface NavInput {
  isAdmin: boolean
  userId: number | null
  badges: Badges
  t: (key: string, values?: Record<string, unknown>) => string
}

/** The desk's navigation for one role: three groups and the personal entry. */
export function buildNavigation({ isAdmin, userId, badges, t }: NavInput): NavModel {
  // An agent's badges count their own work; leadership's count the whole desk.
  const badgeHint = (kind: 'queue' | 'inbox' | 'tasks') => t(`crm.nav.badge.${kind}.${isAdmin ? 'desk' : 'own'}`, { n: badges[kind] })
  const home: NavEntry = isAdmin
    ? {
        key: 'home',
        title: t('crm.nav.overview'),
        tabTitle: t('crm.nav.overviewTab'),
        path: '/',
        icon: IcOverview,
        iconActive: IcOverviewDuo,
        hotkey: 'o',
        tab: true,
      }
    : { key: 'home', title: t('crm.nav.today'), path: '/', icon: IcToday, iconActive: IcTodayDuo, hotkey: 't', tab: true }
  const team: NavEntry = isAdmin
    ? { key: 'team', title: t('crm.nav.team'), path: '/team', icon: IcPodium, iconActive: IcPodiumDuo, hotkey: 'm' }
    : {
        key: 'team',
        title: t('crm.nav.coach'),
        path: userId === null ? '/team' : `/team/${userId}`,
        icon: IcMedal,
        iconActive: IcMedalDuo,
        hotkey: 'm',
      }
  return {
    groups: [
      {
        id: 'main',
        entries: [
          home,
          { key: 'leads', title: t('crm.nav.leads'), path: '/leads', icon: IcLead, iconActive: IcLeadDuo, hotkey: 'l', tab: true },
          { key: 'pipeline', title: t('crm.nav.pipeline'), path: '/pipeline', icon: IcKanban, iconActive: IcKanbanDuo, hotkey: 'p', tab: true },
          {
            key: 'calls',
            title: t('crm.nav.calls'),
            path: '/calls',
            icon: IcCall,
            iconActive: IcCallDuo,
            hotkey: 'c',
            badge: badges.queue,
            badgeHint: badgeHint('queue'),
            tab: true,
          },
          {
            key: 'inbox',
            title: t('crm.nav.inbox'),
            path: '/inbox',
            icon: IcMessages,
            iconActive: IcMessagesDuo,
            hotkey: 'i',
            badge: badges.inbox,
            badgeHint: badgeHint('inbox'),
            urgent: true,
          },
          {
            key: 'tasks',
            title: t('crm.nav.tasks'),
            path: '/tasks',
            icon: IcChecklist,
            iconActive: IcChecklistDuo,
            hotkey: 'f',
            badge: badges.tasks,
            badgeHint: badgeHint('tasks'),
          },
        ],
      },
      {
        id: 'reach',
        title: t('crm.nav.grow'),
        entries: [
          { key: 'campaigns', title: t('crm.nav.campaigns'), path: '/campaigns', icon: IcMegaphone, iconActive: IcMegaphoneDuo },
          { key: 'automations', title: t('crm.nav.automations'), path: '/automations', icon: IcBolt, iconActive: IcBoltDuo },
          { key: 'library', title: t('crm.nav.library'), path: '/library', icon: IcTemplate, iconActive: IcTemplateDuo },
        ],
      },
      {
        id: 'insight',
        title: t('crm.nav.insight'),
        entries: [
          { key: 'lumoai', title: t('crm.nav.lumoai'), path: '/lumoai', icon: IcSparkles, iconActive: IcSparklesDuo, hotkey: 'a' },
          team,
          { key: 'reports', title: t('crm.nav.reports'), path: '/reports', icon: IcReports, iconActive: IcReportsDuo, hotkey: 'r' },
        ],
      },
    ],
    personal: [{ key: 'settings', title: t('crm.nav.settings'), path: '/settings', icon: IcSettings, iconActive: IcSettingsDuo, hotkey: 's' }],
  }
}

/** Every entry, groups first, then the personal ones, in model order. */
export function allEntries(model: NavModel): NavEntry[] {
  return [...model.groups.flatMap((group) => group.entries), ...model.personal]
}

/** `/` matches only itself; any other path matches itself and what continues it after a "/". */
export function pathMatches(entryPath: string, path: string): boolean {
  if (entryPath === '/') return path === '/'
  return path === entryPath || path.startsWith(`${entryPath}/`)
}

/** The matching entry with the longest path, or none. */
export function activeEntry(entries: readonly NavEntry[], path: string): NavEntry | null {
  let best: NavEntry | null = null
  for (const entry of entries) {
    if (pathMatches(entry.path, path) && (!best || entry.path.length > best.path.length)) best = entry
  }
  return best
}

export function hasBadge(entry: NavEntry): boolean {
  return (entry.badge ?? 0) > 0
}

/** The phone's tab bar: the first four tab entries, and the More sheet's groups. */
export function phoneLayout(model: NavModel, mineTitle: string): { tabs: NavEntry[]; sheet: NavGroup[] } {
  const tabs = allEntries(model)
    .filter((entry) => entry.tab)
    .slice(0, 4)
  const inTabs = new Set(tabs.map((entry) => entry.key))
  const sheet = [
    ...model.groups.map((group) => ({ ...group, entries: group.entries.filter((entry) => !inTabs.has(entry.key)) })),
    { id: 'mine', title: mineTitle, entries: model.personal.filter((entry) => !inTabs.has(entry.key)) },
  ].filter((group) => group.entries.length > 0)
  return { tabs, sheet }
}

/** The host of a centre address: no scheme, nothing from the first slash after the host. */
export function addressHost(url: string | undefined | null): string {
  if (!url) return ''
  const withoutScheme = url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '')
  const slash = withoutScheme.indexOf('/')
  return slash >= 0 ? withoutScheme.slice(0, slash) : withoutScheme
}
