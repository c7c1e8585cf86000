// The settings forms: their defaults for a new record and the objects the
// engine receives, so that what is typed becomes exactly what is saved.

export { savedChanges as changedPayload } from '../api/edits'
import type { CourseFields, SourceFields, StageFields, UserFields } from '../api/records/catalog'
import type { Course, Source, User } from '../api/types'

export const SETTINGS_SECTIONS = ['account', 'pipeline', 'sources', 'courses', 'team', 'centre'] as const
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number]

/**
 * The sections a person may open: their own account for everyone, the
 * centre's link for everyone on a linked desk, the rest for the leadership.
 */
export function sectionsFor(isAdmin: boolean, linked = false): SettingsSection[] {
  const own: SettingsSection[] = isAdmin ? ['account', 'pipeline', 'sources', 'courses', 'team'] : ['account']
  return linked ? [...own, 'centre'] : own
}

export const SOURCE_KINDS = ['social', 'messenger', 'web', 'referral', 'offline', 'call'] as const
export const STAGE_KIND_TONES = { open: 'primary', won: 'success', lost: 'neutral' } as const

const STAGE_PALETTE = ['var(--c-chart-6)', 'var(--c-chart-1)', 'var(--c-chart-7)', 'var(--c-chart-8)', 'var(--c-chart-4)', 'var(--c-chart-2)']

/** A new stage: the typed name, open, 30 % chance, late after 72 h, coloured by how many stages exist. */
export function newStage(name: string, existing: number): StageFields {
  return {
    name: name.trim(),
    kind: 'open',
    probability: 30,
    sla_hours: 72,
    color: STAGE_PALETTE[existing % STAGE_PALETTE.length],
  }
}

/** The name a stage keeps after its field is left: the trimmed text, or the old name when blank. */
export function stageName(typed: string, stored: string): string {
  const trimmed = typed.trim()
  return trimmed === '' ? stored : trimmed
}

export interface SourceForm {
  id: number | null
  name: string
  kind: string
  monthly_cost: number | null
  active: boolean
}

export function sourceForm(source?: Partial<Source>): SourceForm {
  if (!source) return { id: null, name: '', kind: 'social', monthly_cost: 0, active: true }
  return {
    id: typeof source.id === 'number' ? source.id : null,
    name: typeof source.name === 'string' ? source.name : '',
    kind: typeof source.kind === 'string' ? source.kind : 'social',
    monthly_cost: typeof source.monthly_cost === 'number' ? source.monthly_cost : 0,
    active: source.active !== false,
  }
}

export function sourcePayload(form: SourceForm): SourceFields {
  return {
    ...(form.id !== null ? { id: form.id } : {}),
    name: form.name.trim(),
    kind: form.kind,
    monthly_cost: form.monthly_cost ?? 0,
    active: form.active,
  }
}

export interface CourseForm {
  id: number | null
  name: string
  category: string
  price: number | null
  duration_months: number | null
  active: boolean
}

export function courseForm(course?: Partial<Course>): CourseForm {
  if (!course) return { id: null, name: '', category: '', price: 500_000, duration_months: 6, active: true }
  return {
    id: typeof course.id === 'number' ? course.id : null,
    name: typeof course.name === 'string' ? course.name : '',
    category: typeof course.category === 'string' ? course.category : '',
    price: typeof course.price === 'number' ? course.price : 0,
    duration_months: typeof course.duration_months === 'number' ? course.duration_months : 1,
    active: course.active !== false,
  }
}

export function coursePayload(form: CourseForm): CourseFields {
  return {
    ...(form.id !== null ? { id: form.id } : {}),
    name: form.name.trim(),
    category: form.category.trim(),
    price: form.price ?? 0,
    duration_months: form.duration_months ?? 1,
    active: form.active,
  }
}

export interface PersonForm {
  id: number | null
  full_name: string
  title: string
  username: string
  password: string
  phone: string
  email: string
  daily_call_goal: number | null
  monthly_enrol_goal: number | null
  role: 'agent' | 'admin'
}

const textOf = (value: unknown) => (typeof value === 'string' ? value : '')
const goalOf = (value: unknown, fallback: number) => (typeof value === 'number' ? value : fallback)

export function personForm(defaultTitle: string, person?: Partial<User>): PersonForm {
  return {
    id: typeof person?.id === 'number' ? person.id : null,
    full_name: textOf(person?.full_name),
    title: person ? textOf(person.title) : defaultTitle,
    username: textOf(person?.username),
    password: '',
    phone: textOf(person?.phone),
    email: textOf(person?.email),
    daily_call_goal: goalOf(person?.daily_call_goal, 30),
    monthly_enrol_goal: goalOf(person?.monthly_enrol_goal, 18),
    role: person?.role === 'admin' ? 'admin' : 'agent',
  }
}

/** True when the person dialog may save: a name, a username, and a password for someone new. */
export function personReady(form: PersonForm): boolean {
  return form.full_name.trim() !== '' && form.username.trim() !== '' && (form.id !== null || form.password !== '')
}

/** What `users.save` receives; `active` is never sent, so saving does not reopen a closed account. */
export function personPayload(form: PersonForm): UserFields {
  return {
    ...(form.id !== null ? { id: form.id } : {}),
    full_name: form.full_name.trim(),
    username: form.username.trim().toLowerCase(),
    title: form.title.trim(),
    role: form.role,
    phone: form.phone,
    email: form.email.trim(),
    daily_call_goal: form.daily_call_goal ?? 30,
    monthly_enrol_goal: form.monthly_enrol_goal ?? 18,
    ...(form.password !== '' ? { password: form.password } : {}),
  }
}

/** In a linked workspace only the two goals are the desk's to change. */
export function goalsPayload(id: number, calls: number | null, enrolments: number | null): UserFields {
  return { id, daily_call_goal: calls ?? 0, monthly_enrol_goal: enrolments ?? 0 }
}

/** "Change password" is offered once the current one is typed and the new one is six or more and repeated. */
export function passwordReady(current: string, next: string, again: string): boolean {
  return current !== '' && next.length >= 6 && again === next
}

/** The stage ids after swapping one with its neighbour above (-1) or below (+1). */
export function swapStage(ids: readonly number[], index: number, step: -1 | 1): number[] {
  const target = index + step
  const next = [...ids]
  if (index < 0 || target < 0 || target >= next.length || index >= next.length) return next
  ;[next[index], next[target]] = [next[target] as number, next[index] as number]
  return next
}
