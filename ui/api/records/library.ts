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
  [key: string]: unknown
}

export interface ScriptObjection {
  id: string
  trigger: string
  reply: string
  tip: string | null
  [key: string]: unknown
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
