// The library's records: call scripts and message templates as the engine keeps them.

import type { MessageChannel } from '../meta'

export interface ScriptStep {
  id: string
  title: string
  say: string
  tip: string | null
  kind: string
  expects: string | null
  client_says: string | null
}

export interface ScriptObjection {
  id: string
  trigger: string
  reply: string
  tip: string | null
}

export interface Script {
  id: number
  name: string
  purpose: string
  description: string
  language: string
  active: boolean
  steps: ScriptStep[]
  objections: ScriptObjection[]
  usage_count: number
  success_rate: number
  updated_at?: string
}

export interface Template {
  id: number
  name: string
  channel: MessageChannel
  category: string
  subject: string | null
  body: string
  language: string
  usage_count: number
  updated_at?: string
}

/** `scripts.save`: a new script without `id`, else the changes to that one. */
export interface ScriptFields {
  id?: number
  name?: string
  purpose?: string
  description?: string
  language?: string
  active?: boolean
  steps?: ScriptStep[]
  objections?: ScriptObjection[]
}

/** `templates.save`: a new template without `id`, else the changes to that one. */
export interface TemplateFields {
  id?: number
  name?: string
  channel?: MessageChannel
  category?: string
  subject?: string | null
  body?: string
  language?: string
}

export interface TemplateFilters {
  channel?: MessageChannel
}

/**
 * `templates.render`: a stored template (`template_id`) or a text of one's own
 * (`subject`, `body`, which win over the template's) filled for a lead.
 */
export interface RenderRequest {
  lead_id: number
  template_id?: number
  subject?: string | null
  body?: string
}
