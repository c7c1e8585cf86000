import type { Badges } from '../types'
import type { CutMarked } from '../cut'

// What happened since the last question, and the member's notifications.

export interface FeedEvent {
  seq: number
  kind: string
  title: string
  body?: string | null
  lead_id?: number | null
  user_id?: number | null
  notify: boolean
  data?: unknown
  at?: string
}

export interface FeedReply {
  events: FeedEvent[]
  seq: number
  badges: Badges
}

/** A notification of the signed-in member, newest first; the list cuts a long body (`cut`), and `notices.get` gives it whole. */
export interface Notice extends CutMarked {
  id: number
  kind: string
  title: string
  body?: string | null
  lead_id?: number | null
  read: boolean
  created_at: string
}

/** What `demo.pulse` can make happen in the sample. */
export type PulseKind = 'lead' | 'reply' | 'missed_call'

/** What `demo.pulse` made happen in the sample, and to whom. */
export interface SamplePulse {
  title: string
  lead_id: number | null
}
