// LumoAI's records as the engine gives them: the analyst's conversations,
// message drafts, and its brief of one lead.

import type { MessageChannel } from '../meta'
import type { LeadBrief } from '../leadRead'

export type AnswerSource = 'local' | 'centre'

export interface AiStatus {
  mode: AnswerSource
  centre: string | null
  model: string
}

export interface AiMessage {
  id: number
  conversation_id: number
  role: 'user' | 'assistant'
  content: string
  source: AnswerSource
  created_at: string
}

export interface AiConversationEntry {
  id: number
  title: string
  created_at: string
  updated_at: string
  preview: string
}

export interface AiConversation extends AiConversationEntry {
  messages: AiMessage[]
}

export interface AskReply {
  conversation: AiConversation
  reply: AiMessage
}

export const draftIntents = ['follow_up', 'welcome', 'trial_invite', 'payment', 'win_back', 'reply'] as const
export type DraftIntent = (typeof draftIntents)[number]

export const draftTones = ['warm', 'short', 'formal'] as const
export type DraftTone = (typeof draftTones)[number]

/** `ai.draft`: a message for one lead on one channel. */
export interface DraftRequest {
  lead_id: number
  channel: MessageChannel
  intent?: DraftIntent
  tone?: DraftTone
}

export interface DraftReply {
  subject: string | null
  body: string
  source: AnswerSource
}

/** `ai.lead`: the brief of one lead with the score and temperature it was made from. */
export interface LeadInsight extends LeadBrief {
  lead_id: number
  score: number
  temperature: string
}
