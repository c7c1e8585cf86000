import type { Tone } from '@kit'
import type { MessageChannel } from '../api/meta'

// A message and a conversation as the engine's inbox operations give them.

// `unknown`: the centre could not confirm whether a message it sent arrived.
export type MessageStatus = 'queued' | 'sending' | 'sent' | 'delivered' | 'read' | 'failed' | 'unknown' | 'received'

export interface InboxMessage {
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

export const statusTone: Record<MessageStatus, Tone> = {
  queued: 'neutral',
  sending: 'neutral',
  sent: 'primary',
  delivered: 'success',
  read: 'success',
  failed: 'danger',
  unknown: 'warning',
  received: 'primary',
}
