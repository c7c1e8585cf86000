import { describe, expect, it } from 'vitest'
import type { LeadRead } from '../../api/leadRead'
import type { Lead } from '../../api/types'
import { updatedFromCentre } from './centreRefresh'

function read(lead: Partial<Lead> = {}, extra: Partial<LeadRead> = {}): LeadRead {
  return {
    lead: {
      id: 7,
      full_name: 'Lola Karimova',
      stage_id: 2,
      owner_id: 3,
      updated_at: '2026-12-10T09:00:00Z',
      stage_changed_at: '2026-12-09T09:00:00Z',
      last_contact_at: null,
      next_action_at: null,
      ...lead,
    } as Lead,
    insight: null,
    activities: [{ id: 1, kind: 'created', title: 'Lead created', body: '', user_name: null, created_at: '2026-12-01T09:00:00Z' }],
    tasks: [],
    messages: [],
    calls: [],
    ...extra,
  }
}

describe('updatedFromCentre', () => {
  it('tells a changed lead, timeline or follow-up from an unchanged read', () => {
    const touch = { id: 2, kind: 'sms', title: 'SMS sent', body: 'Hi', user_name: 'Aziza', created_at: '2026-12-10T08:00:00Z' }
    const task = { id: 4, title: 'Call back', kind: 'call', priority: 'normal', due_at: '2026-12-20T09:00:00Z', done_at: null, assignee_name: 'Aziza' }
    const cases: [string, LeadRead | null, LeadRead, boolean][] = [
      ['same read', read(), read(), false],
      ['no earlier read', null, read({ stage_id: 5 }), false],
      ['another lead', read(), read({ id: 8, stage_id: 5 }), false],
      ['moved stage', read(), read({ stage_id: 5 }), true],
      ['a touch arrived', read(), read({}, { activities: [...read().activities, touch] }), true],
      ['contact time moved', read(), read({ last_contact_at: '2026-12-10T08:00:00Z' }), true],
      ['a follow-up arrived', read(), read({}, { tasks: [task] }), true],
      ['a follow-up was done', read({}, { tasks: [task] }), read({}, { tasks: [{ ...task, done_at: '2026-12-10T10:00:00Z' }] }), true],
      ['only the brief changed', read(), read({}, { insight: { text: 'new' } as unknown as LeadRead['insight'] }), false],
    ]
    for (const [name, before, after, expected] of cases) expect(updatedFromCentre(before, after), name).toBe(expected)
  })
})
