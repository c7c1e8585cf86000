import type { Call } from './records/calls'
import type { Lead, Stage, User } from './types'

/** A complete lead for tests: a new, warm, unowned lead with no contact details beyond a phone. */
export function leadFixture(id: number, change: Partial<Lead> = {}): Lead {
  return {
    id,
    full_name: `Lead ${id}`,
    phone: '',
    email: null,
    contact_kind: 'parent',
    student_name: null,
    student_age: null,
    school: null,
    district: null,
    course_id: null,
    source_id: null,
    stage_id: 1,
    owner_id: null,
    score: 50,
    temperature: 'warm',
    value: 0,
    language: 'uz',
    tags: [],
    note: '',
    app_installed: false,
    consent_sms: true,
    consent_email: true,
    do_not_contact: false,
    lost_reason: null,
    external_id: null,
    created_at: '2026-12-01T00:00:00Z',
    updated_at: '2026-12-01T00:00:00Z',
    stage_changed_at: '2026-12-01T00:00:00Z',
    last_contact_at: null,
    next_action_at: null,
    stage_key: 'new',
    stage_name: 'New',
    stage_kind: 'open',
    stage_color: null,
    source_name: null,
    source_key: null,
    course_name: null,
    owner_name: null,
    unread: 0,
    open_tasks: 0,
    ...change,
  }
}

/** A complete call for tests: an open outgoing call of lead 1 by user 1, with no script and no review. */
export function callFixture(id: number, change: Partial<Call> = {}): Call {
  return {
    id,
    lead_id: 1,
    user_id: 1,
    direction: 'out',
    started_at: '2026-12-01T09:00:00Z',
    ended_at: null,
    duration_sec: 0,
    outcome: null,
    script_id: null,
    steps_done: [],
    steps_total: 0,
    notes: '',
    transcript: [],
    ai: null,
    lead_name: 'Lead 1',
    lead_phone: null,
    user_name: 'User 1',
    script_name: null,
    ...change,
  }
}

/** A complete member of staff for tests: an active agent with the default goals. */
export function userFixture(id: number, change: Partial<User> = {}): User {
  return {
    id,
    username: `user${id}`,
    full_name: `User ${id}`,
    role: 'agent',
    title: '',
    phone: '',
    email: '',
    active: true,
    daily_call_goal: 30,
    monthly_enrol_goal: 18,
    created_at: '2026-12-01T00:00:00Z',
    external_id: null,
    ...change,
  }
}

/** A complete stage for tests, placed at its id. */
export function stageFixture(id: number, key: string, kind: string, change: Partial<Stage> = {}): Stage {
  return {
    id,
    key,
    name: key,
    position: id,
    kind,
    color: 'var(--c-chart-1)',
    probability: 0,
    sla_hours: null,
    external_id: null,
    ...change,
  }
}
