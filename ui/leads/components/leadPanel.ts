import type { Lead } from '../../api/types'
import type { QueryGroup } from '../../api/queries'
import type { Stage } from '../../api/types'
import type { PanelCall, PanelMessage } from '../../api/leadRead'

// What the lead panel decides without drawing anything: which contact buttons
// are shut and why, how the stepper shows the pipeline, how long the lead has
// waited in its stage, and what a tag or note edit would send.

export type { CallReview, LeadBrief, LeadRead, PanelActivity, PanelCall, PanelMessage, PanelTask } from '../../api/leadRead'

export type ContactAction = 'call' | 'app' | 'sms' | 'email'

export const contactActions: readonly ContactAction[] = ['call', 'app', 'sms', 'email']

type Reachable = Pick<Lead, 'phone' | 'email' | 'app_installed' | 'consent_sms' | 'consent_email' | 'do_not_contact'>

const filled = (text: string | null | undefined): boolean => typeof text === 'string' && text.trim() !== ''

/** The text key of the first rule that shuts the action for this lead, or null when it is open. */
export function contactBlock(lead: Reachable, action: ContactAction): string | null {
  if (lead.do_not_contact) return 'crm.lead.blocked.doNotContact'
  switch (action) {
    case 'call':
      return filled(lead.phone) ? null : 'crm.lead.blocked.noPhone'
    case 'app':
      return lead.app_installed ? null : 'crm.lead.blocked.noApp'
    case 'sms':
      if (!filled(lead.phone)) return 'crm.lead.blocked.noPhone'
      return lead.consent_sms ? null : 'crm.lead.blocked.noSmsConsent'
    case 'email':
      if (!filled(lead.email)) return 'crm.lead.blocked.noEmail'
      return lead.consent_email ? null : 'crm.lead.blocked.noEmailConsent'
  }
}

export type StepState = 'passed' | 'current' | 'ahead'

export interface StepperModel {
  steps: { stage: Stage; state: StepState }[]
  ends: { stage: Stage; pressed: boolean }[]
}

/**
 * The open stages as steps and the won and lost stages as end buttons. A won
 * lead has passed every step; a lost lead has passed none.
 */
export function stepperModel(stages: readonly Stage[], currentKey: string): StepperModel {
  const open = stages.filter((stage) => stage.kind === 'open')
  const current = stages.find((stage) => stage.key === currentKey)
  const at = open.findIndex((stage) => stage.key === currentKey)
  const stateAt = (index: number): StepState => {
    if (current?.kind === 'won') return 'passed'
    if (current?.kind === 'lost' || at < 0) return 'ahead'
    return index < at ? 'passed' : index === at ? 'current' : 'ahead'
  }
  return {
    steps: open.map((stage, index) => ({ stage, state: stateAt(index) })),
    ends: stages.filter((stage) => stage.kind === 'won' || stage.kind === 'lost').map((stage) => ({ stage, pressed: stage.key === currentKey })),
  }
}

/** What picking a stage does: nothing, move at once, or ask first. */
export type StagePick = 'ignore' | 'move' | 'askLost' | 'askWon'

export function stagePick(stage: Pick<Stage, 'key' | 'kind'>, currentKey: string, busy: boolean): StagePick {
  if (busy || stage.key === currentKey) return 'ignore'
  if (stage.kind === 'lost') return 'askLost'
  if (stage.kind === 'won') return 'askWon'
  return 'move'
}

export interface TimeInStage {
  key: 'crm.lead.stage.minutes' | 'crm.lead.stage.hours' | 'crm.lead.stage.hoursLate' | 'crm.lead.stage.days' | 'crm.lead.stage.daysLate'
  n: number
  late: boolean
}

const MINUTE_MS = 60_000
const HOUR_MS = 60 * MINUTE_MS

/**
 * The time-in-stage text: minutes under an hour (so it never reads longer
 * than the lead's own age beside it), hours under a day, days after; late
 * when an open stage's hours run out.
 */
export function timeInStage(
  changedAt: string | null | undefined,
  stage: { kind: string; sla_hours?: unknown } | undefined,
  now: number,
): TimeInStage {
  const at = changedAt ? Date.parse(changedAt) : NaN
  const elapsed = Number.isNaN(at) ? 0 : Math.max(0, now - at)
  const days = Math.floor(elapsed / (24 * HOUR_MS))
  const hours = Math.max(1, Math.round(elapsed / HOUR_MS))
  const sla = stage?.sla_hours
  const late = stage?.kind === 'open' && typeof sla === 'number' && sla > 0 && elapsed / HOUR_MS > sla
  if (elapsed < HOUR_MS && !late) return { key: 'crm.lead.stage.minutes', n: Math.max(1, Math.floor(elapsed / MINUTE_MS)), late }
  if (days < 1) return { key: late ? 'crm.lead.stage.hoursLate' : 'crm.lead.stage.hours', n: hours, late }
  return { key: late ? 'crm.lead.stage.daysLate' : 'crm.lead.stage.days', n: days, late }
}

/** The tags after adding the typed one (trimmed, lower-cased), or null when nothing changes. */
export function tagsWith(tags: readonly string[], typed: string): string[] | null {
  const tag = typed.trim().toLowerCase()
  if (tag === '' || tags.includes(tag)) return null
  return [...tags, tag]
}

/** The trimmed note to save when it differs from the lead's, or null when nothing changed. */
export function changedNote(typed: string, saved: string | null | undefined): string | null {
  const next = typed.trim()
  return next === (saved ?? '').trim() ? null : next
}

/** The subtitle under the name: whom the enquiry is for, or who is asking. */
export function subtitleOf(lead: Pick<Lead, 'contact_kind' | 'student_name' | 'student_age'>): {
  key: string
  values: Record<string, unknown>
} {
  const age = typeof lead.student_age === 'number' ? lead.student_age : null
  if (lead.contact_kind === 'student') {
    return age === null ? { key: 'crm.lead.subtitle.student', values: {} } : { key: 'crm.lead.subtitle.studentAge', values: { age } }
  }
  if (!filled(lead.student_name)) return { key: 'crm.lead.subtitle.parent', values: {} }
  return age === null
    ? { key: 'crm.lead.subtitle.for', values: { name: lead.student_name } }
    : { key: 'crm.lead.subtitle.forAge', values: { name: lead.student_name, age } }
}

/** The open follow-ups, soonest first. */
export function openTasks<T extends { done_at?: string | null; due_at?: string | null }>(tasks: readonly T[]): T[] {
  return tasks.filter((task) => !task.done_at).sort((a, b) => (a.due_at ?? '').localeCompare(b.due_at ?? ''))
}

/** Items grouped by the day of `created_at` (as `dayOf` tells it), newest first, in order of appearance. */
export function groupByDay<T extends { created_at: string; id: number }>(
  items: readonly T[],
  dayOf: (instant: string) => string,
): { day: string; items: T[] }[] {
  const sorted = [...items].sort((a, b) => b.created_at.localeCompare(a.created_at) || b.id - a.id)
  const groups: { day: string; items: T[] }[] = []
  for (const item of sorted) {
    const day = dayOf(item.created_at)
    const last = groups[groups.length - 1]
    if (last && last.day === day) last.items.push(item)
    else groups.push({ day, items: [item] })
  }
  return groups
}

/** The cache groups refreshed after each kind of change the panel makes. */
export const REFRESH_AFTER = {
  edit: ['lead', 'leads'],
  move: ['lead', 'leads', 'today', 'overview', 'calls-queue', 'tasks'],
  owner: ['lead', 'leads', 'today', 'calls-queue'],
  taskDone: ['lead', 'leads', 'tasks', 'today', 'calls-queue'],
  tags: ['lead', 'leads', 'tags'],
  note: ['lead', 'leads', 'activities'],
  delete: ['leads', 'today', 'tasks', 'conversations', 'calls-queue', 'overview'],
  create: ['leads', 'today', 'overview', 'calls-queue'],
} as const satisfies Record<string, readonly QueryGroup[]>

/** Two rows of a list by their time, the later id first within one instant: newest first. */
export const byTimeNewestFirst =
  <Row extends { id: number }>(time: (row: Row) => string) =>
  (a: Row, b: Row): number =>
    time(a) === time(b) ? b.id - a.id : time(a) < time(b) ? 1 : -1

/** The lead's finished calls newest first, as `leads.get` orders them. */
export const callsNewestFirst = byTimeNewestFirst<PanelCall>((call) => call.started_at)
/** The lead's messages newest first (the record shows them the other way round). */
export const messagesNewestFirst = byTimeNewestFirst<PanelMessage>((message) => message.created_at)
