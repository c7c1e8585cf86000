// The assistant's records as the engine gives them.

export type { AiConversation, AiConversationEntry, AiMessage, AiStatus, AnswerSource, AskReply } from '../api/records/assistant'
