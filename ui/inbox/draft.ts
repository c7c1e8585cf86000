// What LumoAI's message drafts are asked for and what they give back.

export { draftIntents, draftTones, type DraftIntent, type DraftReply, type DraftTone } from '../api/records/assistant'
