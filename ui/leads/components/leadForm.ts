// The lead form's model, its check and the payload both lead dialogs send.

import type { PickOption } from '@kit'
import { changedMembers } from '../../api/edits'
import type { NewLead } from '../../api/records/leads'
import type { Lead } from '../../api/types'

export interface LeadFormModel {
  full_name: string
  phone: string
  email: string
  contact_kind: 'parent' | 'student'
  student_name: string
  student_age: number | null
  school: string
  district: string
  course_id: number | null
  source_id: number | null
  owner_id: number | null
  language: 'uz' | 'ru' | 'en'
  app_installed: boolean
  note: string
}

export type LeadFormErrors = Partial<Record<'full_name' | 'phone', string>>

export function blankLeadForm(preset: { phone?: string; owner_id?: number | null } = {}): LeadFormModel {
  return {
    full_name: '',
    phone: preset.phone ?? '',
    email: '',
    contact_kind: 'parent',
    student_name: '',
    student_age: null,
    school: '',
    district: '',
    course_id: null,
    source_id: null,
    owner_id: preset.owner_id ?? null,
    language: 'uz',
    app_installed: false,
    note: '',
  }
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const id = (value: unknown): number | null => (typeof value === 'number' && Number.isInteger(value) ? value : null)
const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback)

/** The form filled from a stored lead; blank optional texts become empty fields. */
export function leadFormFrom(lead: Partial<Lead>): LeadFormModel {
  return {
    full_name: text(lead.full_name),
    phone: text(lead.phone),
    email: text(lead.email),
    contact_kind: oneOf(lead.contact_kind, ['parent', 'student'], 'parent'),
    student_name: text(lead.student_name),
    student_age: typeof lead.student_age === 'number' ? lead.student_age : null,
    school: text(lead.school),
    district: text(lead.district),
    course_id: id(lead.course_id),
    source_id: id(lead.source_id),
    owner_id: id(lead.owner_id),
    language: oneOf(lead.language, ['uz', 'ru', 'en'], 'uz'),
    app_installed: lead.app_installed === true,
    note: text(lead.note),
  }
}

/** "+998" followed by exactly nine digits. */
export function isCompletePhone(phone: string): boolean {
  return /^\+998\d{9}$/.test(phone)
}

/** The first failure of each checked field, as text keys. */
export function checkLeadForm(form: Pick<LeadFormModel, 'full_name' | 'phone'>): LeadFormErrors {
  const errors: LeadFormErrors = {}
  if (form.full_name.trim() === '') errors.full_name = 'crm.lead.form.error.name'
  if (form.phone === '') errors.phone = 'crm.lead.form.error.phone'
  else if (!isCompletePhone(form.phone)) errors.phone = 'crm.lead.form.error.phoneShort'
  return errors
}

const orNull = (value: string): string | null => (value.trim() === '' ? null : value.trim())

/** What the engine receives; the owner is left out where the form does not edit it. */
export function leadPayload(form: LeadFormModel, withOwner: boolean): NewLead {
  const payload: NewLead = {
    full_name: form.full_name.trim(),
    phone: form.phone,
    email: orNull(form.email),
    contact_kind: form.contact_kind,
    student_name: form.contact_kind === 'parent' ? orNull(form.student_name) : null,
    student_age: form.student_age,
    school: orNull(form.school),
    district: orNull(form.district),
    course_id: form.course_id,
    source_id: form.source_id,
    language: form.language,
    app_installed: form.app_installed,
    note: form.note.trim(),
  }
  if (withOwner) payload.owner_id = form.owner_id
  return payload
}

/**
 * What the edit dialog sends for `lead`: only the members the person changed
 * in the form filled from it, so that nothing the form could not show as
 * stored (a source the catalogue left out) is written back.
 */
export function leadChanges(lead: Lead, form: LeadFormModel): Partial<NewLead> {
  return changedMembers(leadPayload(leadFormFrom(lead), false), leadPayload(form, false))
}

/**
 * The options of a catalogue picker with the lead's own entry among them: the
 * catalogue may leave out a switched-off one, and the form still shows what
 * the lead names, under the name its record gives.
 */
export function withOwnEntry(options: PickOption<number>[], ownId: number | null, ownName: string | null): PickOption<number>[] {
  if (ownId === null || options.some((option) => option.value === ownId)) return options
  return [...options, { value: ownId, label: ownName ?? `#${ownId}` }]
}
