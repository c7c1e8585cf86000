import type { Tone } from '@kit'
import type { MessageStatus } from '../api/records/messages'

// A message and a conversation as the engine's inbox operations give them.
export type { Conversation, InboxMessage, MessageStatus } from '../api/records/messages'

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
