// The assistant's records as the engine gives them.

export type AnswerSource = 'local' | 'centre'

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

export interface AiStatus {
  mode: 'local' | 'centre'
  centre: string | null
  model: string
}
