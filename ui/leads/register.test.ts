import { describe, expect, it } from 'vitest'
import type { Lead } from '../api/types'
import { anyFilterOn, NO_FILTERS, registerArgs, silentLeads, viewsFor, type FilterContext, type RegisterFilters } from './register'

const admin: FilterContext = { view: 'open', isAdmin: true, userId: 1, stagesOfKind: 4 }
const agent: FilterContext = { view: 'mine', isAdmin: false, userId: 2, stagesOfKind: 4 }
const set = (patch: Partial<RegisterFilters>): RegisterFilters => ({ ...NO_FILTERS, ...patch })

describe('the arguments of the register', () => {
  it.each<[string, RegisterFilters, FilterContext, Record<string, unknown>]>([
    ['all open, nothing on', NO_FILTERS, admin, { stage_kind: 'open' }],
    ['an agent’s own leads', NO_FILTERS, agent, { stage_kind: 'open', owner_id: 2 }],
    ['new this week sends no stage kind', NO_FILTERS, { ...admin, view: 'new_week' }, { created_days: 7 }],
    ['enrolled and lost', NO_FILTERS, { ...admin, view: 'lost' }, { stage_kind: 'lost' }],
    ['silent', NO_FILTERS, { ...admin, view: 'silent' }, { stage_kind: 'open', silent_days: 7 }],
    [
      'every toolbar filter',
      set({ q: '  ali ', stages: ['new', 'trial'], course: 3, source: 5, owner: '7', temp: 'cold', tag: 'vip' }),
      admin,
      {
        stage_kind: 'open',
        q: 'ali',
        stage_keys: ['new', 'trial'],
        course_ids: [3],
        source_ids: [5],
        owner_id: 7,
        temperature: ['cold'],
        tags: ['vip'],
      },
    ],
    ['owner "none" is unassigned without an owner id', set({ owner: 'none' }), admin, { stage_kind: 'open', unassigned: true }],
    [
      'a hidden temperature in the hot view is not sent',
      set({ temp: 'cold' }),
      { ...admin, view: 'hot' },
      { stage_kind: 'open', temperature: ['hot'] },
    ],
    [
      'a hidden owner in the unassigned view is not sent',
      set({ owner: '7' }),
      { ...admin, view: 'unassigned' },
      { stage_kind: 'open', unassigned: true },
    ],
    ['an agent never sends an owner filter', set({ owner: '7' }), { ...agent, view: 'open' }, { stage_kind: 'open' }],
    [
      'a single stage of the kind hides the stage filter',
      set({ stages: ['won'] }),
      { ...admin, view: 'enrolled', stagesOfKind: 1 },
      { stage_kind: 'won' },
    ],
    ['a tag in the address is sent', set({ tag: 'sibling' }), admin, { stage_kind: 'open', tags: ['sibling'] }],
  ])('%s', (_name, filters, context, args) => {
    expect(registerArgs(filters, context)).toEqual(args)
  })

  it('counts only the filters that are shown as on', () => {
    expect(anyFilterOn(set({ temp: 'hot' }), { ...admin, view: 'hot' })).toBe(false)
    expect(anyFilterOn(set({ owner: '3' }), agent)).toBe(false)
    expect(anyFilterOn(set({ q: '   ' }), admin)).toBe(false)
    expect(anyFilterOn(set({ tag: 'vip' }), admin)).toBe(true)
  })

  it('offers "My leads" to agents only', () => {
    expect(viewsFor(true)).not.toContain('mine')
    expect(viewsFor(false)).toContain('mine')
  })
})

describe('the silent view', () => {
  const now = Date.parse('2026-12-13T12:00:00Z')
  const daysAgo = (days: number) => new Date(now - days * 86_400_000).toISOString()
  const lead = (id: number, patch: Partial<Lead>): Lead =>
    ({ id, full_name: `Lead ${id}`, created_at: daysAgo(30), last_contact_at: null, score: 50, value: 0, next_action_at: null, ...patch }) as Lead

  it('keeps leads silent for more than seven days, by last contact or else creation', () => {
    const leads = [
      lead(1, { last_contact_at: daysAgo(6) }),
      lead(2, { last_contact_at: daysAgo(8) }),
      lead(3, { created_at: daysAgo(3) }),
      lead(4, {}),
    ]
    expect(silentLeads(leads, '-created_at', '-created_at', now).map((l) => l.id)).toEqual([2, 4])
  })

  it('sorts by a chosen column with nulls last both ways and ties in the engine’s order', () => {
    const leads = [
      lead(1, { score: 40 }),
      lead(2, { score: 90, next_action_at: daysAgo(1) }),
      lead(3, { score: 40, next_action_at: daysAgo(2) }),
      lead(4, { full_name: 'aziz', score: 60 }),
    ]
    expect(silentLeads(leads, 'score', '-created_at', now).map((l) => l.id)).toEqual([1, 3, 4, 2])
    expect(silentLeads(leads, '-score', '-created_at', now).map((l) => l.id)).toEqual([2, 4, 1, 3])
    expect(silentLeads(leads, 'next_action_at', '-created_at', now).map((l) => l.id)).toEqual([3, 2, 1, 4])
    expect(silentLeads(leads, '-next_action_at', '-created_at', now).map((l) => l.id)).toEqual([2, 3, 1, 4])
    expect(silentLeads(leads, '-full_name', '-created_at', now).map((l) => l.id)).toEqual([3, 2, 1, 4])
  })

  it('counts 500 leads at most', () => {
    const many = Array.from({ length: 620 }, (_, i) => lead(i + 1, {}))
    expect(silentLeads(many, '-created_at', '-created_at', now)).toHaveLength(500)
  })
})
