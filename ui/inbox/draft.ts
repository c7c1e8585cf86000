// What LumoAI's message drafts are asked for and what they give back.

export const draftIntents = ['follow_up', 'welcome', 'trial_invite', 'payment', 'win_back', 'reply'] as const
export type DraftIntent = (typeof draftIntents)[number]

export const draftTones = ['warm', 'short', 'formal'] as const
export type DraftTone = (typeof draftTones)[number]

export interface DraftReply {
  subject: string | null
  body: string
  source: 'local' | 'centre'
}
