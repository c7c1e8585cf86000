// Messages as the engine's inbox operations give them, and what they are asked with.

import type { CutMarked } from '../cut'
import type { MessageChannel } from '../meta'

// `unknown`: the centre could not confirm whether a message it sent arrived.
export type MessageStatus = 'queued' | 'sending' | 'sent' | 'delivered' | 'read' | 'failed' | 'unknown' | 'received'

/** A message; a list that shows a line of it cuts a long body (`cut`), and `messages.get` gives it whole. */
export interface InboxMessage extends CutMarked {
  id: number
  lead_id: number
  lead_name: string | null
  user_id: number | null
  user_name: string | null
  channel: MessageChannel
  direction: 'in' | 'out'
  subject: string | null
  body: string
  status: MessageStatus
  error: string | null
  template_id: number | null
  automation_id: number | null
  campaign_id: number | null
  created_at: string
  send_at: string | null
  sent_at: string | null
  delivered_at: string | null
  read_at: string | null
}

export interface Conversation {
  lead_id: number
  lead_name: string
  lead_phone: string
  stage_name: string
  stage_color: string | null
  owner_id: number | null
  owner_name: string | null
  app_installed: boolean
  last: InboxMessage
  unread: number
  channels: MessageChannel[]
}

/** `messages.conversations`: an absent member filters nothing. */
export interface ConversationFilters {
  q?: string
  channel?: MessageChannel
  unread_only?: boolean
  owner_id?: number
}

/** `messages.outbox`: the newest outgoing messages, at most `limit` (100 unless given, 500 at most). */
export interface OutboxFilters {
  channel?: MessageChannel
  limit?: number
}

/** `messages.send`: a message written by hand; its placeholders are filled for the lead. */
export interface MessageDraft {
  lead_id: number
  channel: MessageChannel
  body: string
  /** Never kept on SMS. */
  subject?: string | null
  template_id?: number | null
}

/** One channel's figures over the period `messages.stats` was asked for. */
export interface ChannelStats {
  channel: MessageChannel
  sent: number
  delivered: number
  read: number
  replied: number
  failed: number
}
