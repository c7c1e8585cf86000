import type { LeadFilters } from '../api/records/leads'
import type { Lead } from '../api/types'

// The register's saved views and toolbar filters, and how they become the
// arguments of `leads.list`. Kept apart from the page so the rules that decide
// what is sent can be tested on their own.

export const VIEWS = ['open', 'mine', 'hot', 'unassigned', 'new_week', 'silent', 'enrolled', 'lost'] as const
export type View = (typeof VIEWS)[number]

export const SILENT_DAYS = 7
export const SILENT_LIMIT = 500

interface ViewRule {
  /** The stage kind sent, or null for every kind. */
  kind: 'open' | 'won' | 'lost' | null
  args: (userId: number | null) => LeadFilters
}

export const VIEW_RULES: Record<View, ViewRule> = {
  open: { kind: 'open', args: () => ({}) },
  mine: { kind: 'open', args: (userId) => (userId === null ? {} : { owner_id: userId }) },
  hot: { kind: 'open', args: () => ({ temperature: ['hot'] }) },
  unassigned: { kind: 'open', args: () => ({ unassigned: true }) },
  new_week: { kind: null, args: () => ({ created_days: 7 }) },
  silent: { kind: 'open', args: () => ({ silent_days: SILENT_DAYS }) },
  enrolled: { kind: 'won', args: () => ({}) },
  lost: { kind: 'lost', args: () => ({}) },
}

/** The views a person is offered: "My leads" only to those outside the leadership. */
export function viewsFor(isAdmin: boolean): View[] {
  return VIEWS.filter((view) => view !== 'mine' || !isAdmin)
}

export interface RegisterFilters {
  q: string
  stages: string[]
  course: number | null
  source: number | null
  owner: string
  temp: string
  tag: string
}

export const NO_FILTERS: RegisterFilters = { q: '', stages: [], course: null, source: null, owner: '', temp: '', tag: '' }

export interface FilterContext {
  view: View
  isAdmin: boolean
  userId: number | null
  /** How many stages have the view's kind (every stage in a view of no kind). */
  stagesOfKind: number
}

/** Which toolbar filters are shown in this view, for this person. */
export function shownFilters(context: FilterContext): { stages: boolean; owner: boolean; temp: boolean } {
  return {
    stages: context.stagesOfKind > 1,
    owner: context.isAdmin && context.view !== 'mine' && context.view !== 'unassigned',
    temp: context.view !== 'hot',
  }
}

/** True when a filter that counts in this view is on (a hidden one does not count). */
export function anyFilterOn(filters: RegisterFilters, context: FilterContext): boolean {
  const shown = shownFilters(context)
  return (
    filters.q.trim() !== '' ||
    (shown.stages && filters.stages.length > 0) ||
    filters.course !== null ||
    filters.source !== null ||
    (shown.owner && filters.owner !== '') ||
    (shown.temp && filters.temp !== '') ||
    filters.tag !== ''
  )
}

/**
 * The view's and the filters' arguments of `leads.list`, without the page. A
 * hidden filter adds nothing even while the address still holds its value; a
 * tag in the address is sent whether or not its select is shown.
 */
export function registerArgs(filters: RegisterFilters, context: FilterContext): LeadFilters {
  const rule = VIEW_RULES[context.view]
  const shown = shownFilters(context)
  const args: LeadFilters = { ...(rule.kind ? { stage_kind: rule.kind } : {}), ...rule.args(context.userId) }
  const q = filters.q.trim()
  if (q !== '') args.q = q
  if (shown.stages && filters.stages.length > 0) args.stage_keys = [...filters.stages]
  if (filters.course !== null) args.course_ids = [filters.course]
  if (filters.source !== null) args.source_ids = [filters.source]
  if (shown.owner && filters.owner !== '') {
    const ownerId = Number(filters.owner)
    if (filters.owner === 'none') args.unassigned = true
    else if (Number.isSafeInteger(ownerId)) args.owner_id = ownerId
  }
  if (shown.temp && filters.temp !== '') args.temperature = [filters.temp]
  if (filters.tag !== '') args.tags = [filters.tag]
  return args
}

const SILENT_SORTS = ['full_name', 'score', 'value', 'last_contact_at', 'next_action_at', 'created_at'] as const
type SilentSort = (typeof SILENT_SORTS)[number]

const isSilentSort = (key: string): key is SilentSort => (SILENT_SORTS as readonly string[]).includes(key)

function sortValue(lead: Lead, key: SilentSort): string | number | null {
  const value = lead[key]
  if (typeof value === 'number') return value
  if (typeof value !== 'string') return null
  return key === 'full_name' ? value.toLowerCase() : value
}

/**
 * The silent view, paged on the device: of the leads the engine gave, those
 * last heard of (or created, when never contacted) more than seven days before
 * `now`, sorted by the table's ordering when it is not the default, nulls last
 * either way and ties in the engine's order.
 */
export function silentLeads(leads: readonly Lead[], ordering: string, defaultOrdering: string, now: number): Lead[] {
  const cutoff = now - SILENT_DAYS * 86_400_000
  const kept = leads.filter((lead) => {
    const at = Date.parse(lead.last_contact_at ?? lead.created_at)
    return Number.isFinite(at) && at < cutoff
  })
  const descending = ordering.startsWith('-')
  const key = descending ? ordering.slice(1) : ordering
  if (ordering === defaultOrdering || !isSilentSort(key)) return kept.slice(0, SILENT_LIMIT)
  const sorted = kept
    .map((lead, index) => ({ lead, index, value: sortValue(lead, key) }))
    .sort((a, b) => {
      if (a.value === null || b.value === null) return a.value === b.value ? a.index - b.index : a.value === null ? 1 : -1
      const order = a.value < b.value ? -1 : a.value > b.value ? 1 : 0
      return (descending ? -order : order) || a.index - b.index
    })
  return sorted.map((entry) => entry.lead).slice(0, SILENT_LIMIT)
}
