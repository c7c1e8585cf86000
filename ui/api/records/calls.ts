// The records the calls pages receive from the engine.

import type { CutMarked } from '../cut'
import type { Lead } from '../types'

export type { Script, ScriptObjection, ScriptStep } from './library'

export interface TranscriptLine {
  /** Whole seconds since the call started. */
  at: number
  /** `agent` (the member of staff) or `client` (the family). */
  who: string
  text: string
}

export interface RubricItem {
  key: string
  label: string
  score: number
  comment: string
}

/** LumoAI's review of one finished call; null on a call that reached nobody. */
export interface CallReviewRecord {
  score: number
  grade: string
  summary?: string
  sentiment?: string
  talk_ratio?: number
  rubric?: RubricItem[]
  highlights?: string[]
  improvements?: string[]
  next_step?: string
  source?: string
  graded_from?: string
}

/** A call; `calls.list` cuts its notes and the centre's transcript (`cut`), and `calls.get` gives it whole. */
export interface Call extends CutMarked {
  id: number
  lead_id: number
  user_id: number
  direction: string
  started_at: string
  ended_at: string | null
  duration_sec: number
  outcome: string | null
  script_id: number | null
  steps_done: string[]
  steps_total: number
  notes: string
  transcript: TranscriptLine[]
  ai: CallReviewRecord | null
  lead_name: string
  lead_phone: string | null
  user_name: string
  script_name: string | null
}

export interface QueueItem {
  lead: Lead
  reason: string
  kind: string
  task_id: number | null
  due_at: string | null
  priority: number
  script_id: number | null
}

/** What `calls.say` and `calls.objection` answer. */
export interface LiveReply {
  steps_done: string[]
  client_line: TranscriptLine | null
  hint: string | null
}

export interface Recording {
  id: number
  call_id: number
  status: string
  duration_sec: number
  transcript: string | null
  review: unknown
  error: string | null
  created_at: string
}

/** `calls.queue`: one person's queue; leadership sees everyone's without `user_id`. */
export interface QueueFilters {
  user_id?: number | null
}

/** `calls.list`: the newest calls first; an absent member filters nothing. */
export interface CallFilters {
  lead_id?: number
  user_id?: number | null
  outcome?: string | null
  /** Started within the last n days. */
  days?: number | null
  limit?: number
}

/** `calls.finish`: how the call ended, and what follows it. */
export interface CallResult {
  outcome: string
  notes?: string
  /** When the family asked to be called again, for the `callback` outcome. */
  callback_at?: string | null
  /** The stage the lead moves to, if any. */
  stage_key?: string | null
  duration_sec?: number
}

/** `recordings.list`: the newest first, of one call when given. */
export interface RecordingFilters {
  call_id?: number
  limit?: number
}
