import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { AiConversation, AiConversationEntry, AiMessage, AiStatus, DraftReply, LeadInsight } from '../../ui/api/records/assistant'
import type { SamplePulse } from '../../ui/api/records/events'
import type { ChannelStats, Conversation, InboxMessage } from '../../ui/api/records/messages'
import type { CentreImport, CentreStatus, Course, Source, Stage, User } from '../../ui/api/types'
import { startEngine, type Engine } from './harness'

// The records the interface names for the engine's replies are the ones the
// engine sends: each member a record declares is in the reply (or may be
// absent, where it is marked so), and the reply holds no member it does not
// declare. The member lists are checked against the records by the compiler,
// so a record and its list cannot drift apart either.

type Presence = 'always' | 'sometimes'
type Members<T> = Record<keyof T, Presence>

const inboxMessage = {
  id: 'always',
  lead_id: 'always',
  lead_name: 'always',
  user_id: 'always',
  user_name: 'always',
  channel: 'always',
  direction: 'always',
  subject: 'always',
  body: 'always',
  status: 'always',
  error: 'always',
  template_id: 'always',
  automation_id: 'always',
  campaign_id: 'always',
  created_at: 'always',
  send_at: 'always',
  sent_at: 'always',
  delivered_at: 'always',
  read_at: 'always',
  // Only a list that gives a line of each message says what it cut.
  cut: 'sometimes',
} satisfies Members<InboxMessage>
const conversation = {
  lead_id: 'always',
  lead_name: 'always',
  lead_phone: 'always',
  stage_name: 'always',
  stage_color: 'always',
  owner_id: 'always',
  owner_name: 'always',
  app_installed: 'always',
  last: 'always',
  unread: 'always',
  channels: 'always',
} satisfies Members<Conversation>
const channelStats = {
  channel: 'always',
  sent: 'always',
  delivered: 'always',
  read: 'always',
  replied: 'always',
  failed: 'always',
} satisfies Members<ChannelStats>
const aiStatus = { mode: 'always', centre: 'always', model: 'always' } satisfies Members<AiStatus>
const leadInsight = {
  lead_id: 'always',
  score: 'always',
  temperature: 'always',
  summary: 'sometimes',
  reasons: 'sometimes',
  next_best_action: 'sometimes',
  best_time: 'sometimes',
  risk: 'sometimes',
} satisfies Members<LeadInsight>
const draftReply = { subject: 'always', body: 'always', source: 'always' } satisfies Members<DraftReply>
const conversationEntry = {
  id: 'always',
  title: 'always',
  created_at: 'always',
  updated_at: 'always',
  preview: 'always',
} satisfies Members<AiConversationEntry>
const aiConversation = { ...conversationEntry, messages: 'always' } satisfies Members<AiConversation>
const aiMessage = {
  id: 'always',
  conversation_id: 'always',
  role: 'always',
  content: 'always',
  source: 'always',
  created_at: 'always',
} satisfies Members<AiMessage>
const samplePulse = { title: 'always', lead_id: 'always' } satisfies Members<SamplePulse>
const centreStatus = {
  connected: 'always',
  url: 'always',
  centre_name: 'always',
  username: 'always',
  user_name: 'always',
  checked_at: 'always',
  error: 'always',
} satisfies Members<CentreStatus>
const centreImport = { imported: 'always', skipped: 'always' } satisfies Members<CentreImport>
const user = {
  id: 'always',
  username: 'always',
  full_name: 'always',
  role: 'always',
  title: 'always',
  phone: 'always',
  email: 'always',
  active: 'always',
  daily_call_goal: 'always',
  monthly_enrol_goal: 'always',
  created_at: 'always',
  external_id: 'always',
  // The lists name what they cut; a record's own read gives it whole.
  cut: 'sometimes',
} satisfies Members<User>
const stage = {
  id: 'always',
  key: 'always',
  name: 'always',
  position: 'always',
  kind: 'always',
  color: 'always',
  probability: 'always',
  sla_hours: 'always',
  external_id: 'always',
} satisfies Members<Stage>
const source = {
  id: 'always',
  key: 'always',
  name: 'always',
  kind: 'always',
  monthly_cost: 'always',
  active: 'always',
  external_id: 'always',
  // The lists name what they cut; a record's own read gives it whole.
  cut: 'sometimes',
} satisfies Members<Source>
const course = {
  id: 'always',
  name: 'always',
  category: 'always',
  price: 'always',
  duration_months: 'always',
  level: 'always',
  active: 'always',
  external_id: 'always',
  // The lists name what they cut; a record's own read gives it whole.
  cut: 'sometimes',
} satisfies Members<Course>

/** The members a reply lacks or holds beyond its record; both empty when they agree. */
function disagreement(reply: unknown, members: Record<string, Presence>): { missing: string[]; extra: string[] } {
  const record = reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {}
  const sent = Object.keys(record)
  return {
    missing: Object.keys(members).filter((key) => members[key] === 'always' && !sent.includes(key)),
    extra: sent.filter((key) => !(key in members)),
  }
}

function expectRecord(reply: unknown, members: Record<string, Presence>): void {
  expect(reply).toBeTypeOf('object')
  expect(disagreement(reply, members)).toEqual({ missing: [], extra: [] })
}

function expectList(reply: unknown, members: Record<string, Presence>): void {
  expect(Array.isArray(reply) && reply.length > 0).toBe(true)
  for (const item of reply as unknown[]) expectRecord(item, members)
}

let engine: Engine
let token: string
let leadId: number

async function ask(op: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const reply = await engine.call(op, args, token)
  if (!reply.ok) throw new Error(`${op}: ${reply.error}`)
  return reply.data
}

beforeAll(async () => {
  engine = await startEngine()
  await engine.call('workspace.start_sample')
  const accounts = (await engine.call('auth.accounts')).data as { username: string; password: string; role: string }[]
  const admin = accounts.find((account) => account.role === 'admin')
  if (!admin) throw new Error('the sample has no admin')
  const login = await engine.call('auth.login', { username: admin.username, password: admin.password })
  token = (login.data as { token: string }).token
  // A family in the inbox that takes SMS: the sample leaves some without consent.
  const page = (await ask('messages.conversations')) as { lead_id: number }[]
  for (const entry of page) {
    const record = (await ask('leads.get', { id: entry.lead_id })) as { lead: { consent_sms: unknown; phone: unknown } }
    if (record.lead.consent_sms && record.lead.phone) {
      leadId = entry.lead_id
      break
    }
  }
  expect(leadId).toBeGreaterThan(0)
})

afterAll(async () => {
  await engine?.stop()
})

describe('the engine answers the records the interface names', () => {
  it('for the inbox', async () => {
    const conversations = await ask('messages.conversations')
    expectList(conversations, conversation)
    expectRecord((conversations as { last: unknown }[])[0]?.last, inboxMessage)
    expectList(await ask('messages.thread', { lead_id: leadId }), inboxMessage)
    expectRecord(await ask('messages.send', { lead_id: leadId, channel: 'sms', body: 'Hello {name}' }), inboxMessage)
    const outbox = (await ask('messages.outbox', { limit: 5 })) as { id: number; cut?: unknown }[]
    expectList(outbox, inboxMessage)
    expect(outbox.every((message) => Array.isArray(message.cut))).toBe(true)
    expectRecord(await ask('messages.get', { id: outbox[0]?.id }), inboxMessage)
    expectList(await ask('messages.stats', { days: 30 }), channelStats)
  })

  it('for LumoAI', async () => {
    expectRecord(await ask('ai.status'), aiStatus)
    expectRecord(await ask('ai.lead', { lead_id: leadId }), leadInsight)
    expectRecord(await ask('ai.draft', { lead_id: leadId, channel: 'sms', intent: 'follow_up', tone: 'warm' }), draftReply)
    const asked = (await ask('ai.ask', { text: 'Who should I call first?', conversation_id: null })) as {
      conversation: { id: number; messages: unknown[] }
      reply: unknown
    }
    expectRecord(asked, { conversation: 'always', reply: 'always' })
    expectRecord(asked.conversation, aiConversation)
    expectList(asked.conversation.messages, aiMessage)
    expectRecord(asked.reply, aiMessage)
    expectList(await ask('ai.conversations'), conversationEntry)
    expectRecord(await ask('ai.conversation', { id: asked.conversation.id }), aiConversation)
    expect(await ask('ai.delete_conversation', { id: asked.conversation.id })).toBeNull()
  })

  it('for the catalog and the team', async () => {
    const catalog = (await ask('catalog.get')) as { stages: unknown; sources: unknown; courses: unknown; users: unknown }
    expectList(catalog.stages, stage)
    expectList(catalog.users, user)
    expectList(await ask('users.list'), user)
    expectList(catalog.sources, source)
    expectList(catalog.courses, course)
    expectRecord(await ask('catalog.save_source', { source: { name: 'Open day', kind: 'offline' } }), source)
    expectRecord(await ask('catalog.save_course', { course: { name: 'Robotics', price: 600_000 } }), course)
    expectRecord(await ask('catalog.save_stage', { stage: { name: 'Visit booked' } }), stage)
  })

  it("for the sample's pulse and the centre's link", async () => {
    expectRecord(await ask('demo.pulse', { kind: 'reply' }), samplePulse)
    expectRecord(await ask('centre.status'), centreStatus)
    expectRecord(await ask('centre.import_leads'), centreImport)
    const refused = await engine.call('centre.connect', { url: 'https://centre.example', username: 'a', password: 'b' }, token)
    expect(refused).toEqual({ ok: false, error: 'invalid: Sign in with your centre from Settings → Corvantis centre.' })
  })
})
