import type { InboxMessage } from './types'

// Who a conversation's last outgoing message is from, as the list says it
// before the text: "You:" only for the signed-in person's own message; an
// automation's or a campaign's says so, a colleague's names them. A family's
// message (and one whose author is unknown) says nothing.

export type Author = { kind: 'you' | 'automation' | 'campaign' } | { kind: 'colleague'; name: string } | null

export function authorOf(
  message: Pick<InboxMessage, 'direction' | 'user_id' | 'user_name' | 'automation_id' | 'campaign_id'>,
  me: number | null,
): Author {
  if (message.direction !== 'out') return null
  if (message.automation_id !== null) return { kind: 'automation' }
  if (message.campaign_id !== null) return { kind: 'campaign' }
  if (message.user_id !== null && message.user_id === me) return { kind: 'you' }
  if (message.user_name) return { kind: 'colleague', name: message.user_name }
  return null
}
