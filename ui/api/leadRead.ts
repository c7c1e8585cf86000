import type { CutMarked } from './cut'
import type { Lead } from './types'

// What `leads.get` answers: the lead with everything the desk shows beside
// it. The lead panel, the live call, the composer and the follow-up dialog
// all read this one reply from the cache.

/** The assistant's brief of the lead, as `leads.get` gives it. */
export interface LeadBrief {
  summary?: string | null
  reasons?: { label: string; impact: number }[] | null
  next_best_action?: { label?: string; detail?: string; kind?: string; template_id?: number | null } | null
  best_time?: string | null
  risk?: string | null
}

/** A follow-up of the lead, as `leads.get` gives it. */
export interface PanelTask {
  id: number
  title: string
  kind: string
  priority: string
  due_at: string | null
  done_at: string | null
  assignee_name: string
}

/** A timeline entry; its list cuts a long body (`cut`), and `activities.get` gives it whole. */
export interface PanelActivity extends CutMarked {
  id: number
  kind: string
  title: string
  body: string | null
  user_name: string | null
  created_at: string
}

/** A message of the lead; its list cuts a long body (`cut`), and `messages.get` gives it whole. */
export interface PanelMessage extends CutMarked {
  id: number
  channel: string
  direction: string
  subject: string | null
  body: string
  created_at: string
  user_name: string | null
}

/** A finished call of the lead, as `leads.get` gives it; a long transcript is cut (`cut`), and `calls.get` gives it whole. */
export interface PanelCall extends CutMarked {
  id: number
  outcome: string | null
  started_at: string
  duration_sec: number
  user_name: string
  script_name: string | null
  steps_done: string[] | null
  steps_total: number
  notes: string
  transcript: { at: number; who: string; text: string }[] | null
  ai: CallReview | null
}

export interface CallReview {
  score: number
  grade: string
  summary?: string
  sentiment?: string
  talk_ratio?: number
  rubric?: { key: string; label: string; score: number; comment?: string }[]
  highlights?: string[]
  improvements?: string[]
  next_step?: string
  source?: string
  graded_from?: string
}

/** What `leads.get` with `before` answers: the page of the timeline older than that entry, alone. */
export type TimelinePage = Pick<LeadRead, 'activities' | 'more_activities'>
/** What `leads.get` with `messages_before` answers: the messages older than that one, oldest first, alone. */
export type MessagesPage = Pick<LeadRead, 'messages' | 'more_messages'>
/** What `leads.get` with `calls_before` answers: the finished calls older than that one, newest first, alone. */
export type CallsPage = Pick<LeadRead, 'calls' | 'more_calls'>

/** The whole `leads.get` reply. */
export interface LeadRead {
  lead: Lead
  insight: LeadBrief | null
  /** The newest page of the timeline. */
  activities: PanelActivity[]
  /** Whether the lead holds entries older than the last of `activities`. */
  more_activities?: boolean
  /** How many timeline entries the lead holds in all. */
  activities_total?: number
  tasks: PanelTask[]
  /** The newest of the lead's messages, oldest first. */
  messages: PanelMessage[]
  /** Whether the lead holds messages older than the first of `messages`. */
  more_messages?: boolean
  /** How many messages the lead holds in all. */
  messages_total?: number
  /** The newest of the lead's finished calls, newest first. */
  calls: PanelCall[]
  /** Whether the lead holds finished calls older than the last of `calls`. */
  more_calls?: boolean
  /** How many finished calls the lead holds in all. */
  calls_total?: number
  /** On a linked desk: the refresh from the centre just before this read changed the lead. */
  updated_from_centre: boolean
}
