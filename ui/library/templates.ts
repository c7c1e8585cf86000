import type { MessageChannel } from '../api'
import { savedChanges } from '../api/edits'
import type { Template, TemplateFields } from '../api/records/library'

export type { Template }

// The message template as the library edits it.

export const TEMPLATE_CATEGORIES = ['welcome', 'follow_up', 'reminder', 'trial', 'payment', 'promo', 'win_back', 'other'] as const

export interface TemplateDraft {
  id: number | null
  name: string
  channel: MessageChannel
  category: string
  language: string
  subject: string
  body: string
}

export function templateDraft(template: Template | null, channel: MessageChannel): TemplateDraft {
  if (!template) return { id: null, name: '', channel, category: 'other', language: 'en', subject: '', body: '' }
  return {
    id: template.id,
    name: template.name ?? '',
    channel: template.channel,
    category: template.category || 'other',
    language: template.language || 'en',
    subject: template.subject ?? '',
    body: template.body ?? '',
  }
}

/** A new template that starts from this one: no id, the name marked as a copy. */
export function duplicateDraft(draft: TemplateDraft, copyName: string): TemplateDraft {
  return { ...draft, id: null, name: copyName }
}

export function templatePayload(draft: TemplateDraft): TemplateFields {
  const subject = draft.subject.trim()
  return {
    ...(draft.id !== null ? { id: draft.id } : {}),
    name: draft.name.trim(),
    channel: draft.channel,
    category: draft.category,
    language: draft.language,
    subject: draft.channel !== 'sms' && subject !== '' ? subject : null,
    body: draft.body.trim(),
  }
}

/** What a save sends: a new template whole, a stored one as what differs from it as it was `opened`. */
export function templateChanges(opened: TemplateDraft, draft: TemplateDraft): TemplateFields {
  return savedChanges(templatePayload(opened), templatePayload(draft))
}

/** The templates of a channel ('all' for every one) whose name, subject or text hold the search. */
export function shownTemplates(templates: readonly Template[], channel: MessageChannel | 'all', search: string): Template[] {
  const needle = search.trim().toLowerCase()
  return templates.filter((template) => {
    if (channel !== 'all' && template.channel !== channel) return false
    if (needle === '') return true
    return `${template.name} ${template.subject ?? ''} ${template.body}`.toLowerCase().includes(needle)
  })
}
