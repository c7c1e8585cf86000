import { callEngine, sendWhileLeaving, toEngineError } from './engine'
import type { CallsPage, LeadRead, MessagesPage, PanelActivity, TimelinePage } from './leadRead'
import { readLeadWindow } from './leadPages'
import type { Automation, AutomationFields, AutomationRun, RunFilters } from './records/automations'
import type { AiConversation, AiConversationEntry, AiStatus, AskReply, DraftReply, DraftRequest, LeadInsight } from './records/assistant'
import type { Call, CallFilters, CallResult, LiveReply, QueueFilters, QueueItem, Recording, RecordingFilters } from './records/calls'
import type { AudiencePreview, Campaign, CampaignFields, Segment } from './records/campaigns'
import type { CourseFields, SourceFields, StageFields, UserFields } from './records/catalog'
import type { FeedReply, Notice, PulseKind, SamplePulse } from './records/events'
import type { Changed, CreatedLead, ImportPreview, ImportReply, LeadFields, LeadFilters, NewLead, TagCount } from './records/leads'
import type { RenderRequest, Script, ScriptFields, Template, TemplateFields, TemplateFilters } from './records/library'
import type { ChannelStats, Conversation, ConversationFilters, InboxMessage, MessageDraft, OutboxFilters } from './records/messages'
import type { Overview } from './records/overview'
import type { NewTask, Task, TaskFilters, TaskPatch } from './records/tasks'
import type { AgentReportCard, TeamReport } from './records/team'
import type { ActivityFilters, AdviceCard, RecentActivity, TodayReply } from './records/today'
import type {
  Catalog,
  CentreImport,
  CentreStatus,
  Course,
  Lead,
  LeadPage,
  LinkReply,
  LoginReply,
  RenderedTemplate,
  SampleAccount,
  SavedFile,
  Settings,
  SettingsPatch,
  Source,
  Stage,
  User,
  WorkspaceStatus,
} from './types'

// The one place that names the engine's operations, their arguments and what
// each answers; the records they take and give live in `records/`.

type Id = number

const call = callEngine

export const MAX_RECORDING_BYTES = 52_428_800

/** The base64 body of a file, read through a data URL. */
export function readFileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = typeof reader.result === 'string' ? reader.result : ''
      resolve(url.slice(url.indexOf(',') + 1))
    }
    reader.onerror = () => reject(toEngineError('invalid: The recording could not be read.'))
    reader.readAsDataURL(file)
  })
}

/** The length of an audio file in whole seconds; 0 when it cannot be told within 4 s. */
export function measureAudioSeconds(file: Blob): Promise<number> {
  return new Promise((resolve) => {
    const audio = document.createElement('audio')
    const url = URL.createObjectURL(file)
    const finish = (seconds: number) => {
      clearTimeout(timer)
      URL.revokeObjectURL(url)
      resolve(seconds)
    }
    const timer = setTimeout(() => finish(0), 4000)
    audio.preload = 'metadata'
    audio.onloadedmetadata = () => finish(Number.isFinite(audio.duration) && audio.duration > 0 ? Math.round(audio.duration) : 0)
    audio.onerror = () => finish(0)
    audio.src = url
  })
}

export const engineApi = {
  auth: {
    login: (username: string, password: string, newPassword?: string) =>
      call<LoginReply>('auth.login', {
        username,
        password,
        ...(newPassword !== undefined ? { new_password: newPassword } : {}),
      }),
    me: () => call<User | null>('auth.me'),
    logout: () => call<null>('auth.logout'),
    accounts: () => call<SampleAccount[]>('auth.accounts'),
    changePassword: (current: string, next: string) => call<null>('auth.change_password', { current, next }),
  },
  users: {
    list: () => call<User[]>('users.list'),
    save: (user: UserFields) => call<User>('users.save', { user }),
    remove: (id: Id) => call<null>('users.delete', { id }),
  },
  catalog: {
    get: () => call<Catalog>('catalog.get'),
    /** One person, source or course whole: the catalogue cuts a switched-off row's long texts. */
    item: <R>(table: 'users' | 'sources' | 'courses', id: Id) => call<R>('catalog.item', { table, id }),
    saveStage: (stage: StageFields) => call<Stage>('catalog.save_stage', { stage }),
    reorderStages: (ids: Id[]) => call<Stage[]>('catalog.reorder_stages', { ids }),
    saveSource: (source: SourceFields) => call<Source>('catalog.save_source', { source }),
    saveCourse: (course: CourseFields) => call<Course>('catalog.save_course', { course }),
    remove: (table: string, id: Id) => call<null>('catalog.delete', { table, id }),
  },
  leads: {
    list: (filters: LeadFilters = {}) => readLeadWindow((window) => call<LeadPage>('leads.list', window), filters),
    get: (id: Id) => call<LeadRead>('leads.get', { id }),
    /** The page of the lead's timeline older than entry `before`, alone. */
    earlierTimeline: (id: Id, before: Id) => call<TimelinePage>('leads.get', { id, before }),
    /** The lead's messages older than message `before`, alone. */
    earlierMessages: (id: Id, before: Id) => call<MessagesPage>('leads.get', { id, messages_before: before }),
    /** The lead's finished calls older than call `before`, alone. */
    earlierCalls: (id: Id, before: Id) => call<CallsPage>('leads.get', { id, calls_before: before }),
    create: (lead: NewLead) => call<CreatedLead>('leads.create', { lead }),
    update: (id: Id, patch: LeadFields) => call<Lead>('leads.update', { id, patch }),
    move: (id: Id, stageKey: string, lostReason?: string) => call<Lead>('leads.move', { id, stage_key: stageKey, lost_reason: lostReason ?? null }),
    assign: (ids: Id[], ownerId: Id | null) => call<Changed>('leads.assign', { ids, owner_id: ownerId }),
    bulkMove: (ids: Id[], stageKey: string) => call<Changed>('leads.bulk_move', { ids, stage_key: stageKey }),
    bulkTag: (ids: Id[], tag: string) => call<Changed>('leads.bulk_tag', { ids, tag }),
    remove: (ids: Id[]) => call<Changed>('leads.delete', { ids }),
    duplicates: (phone: string) => call<Lead[]>('leads.duplicates', { phone }),
    import: (rows: NewLead[]) => call<ImportReply>('leads.import', { rows }),
    importPreview: (rows: NewLead[]) => call<ImportPreview>('leads.import', { rows, preview: true }),
    note: (id: Id, body: string) => call<PanelActivity>('leads.note', { id, body }),
    tags: () => call<TagCount[]>('leads.tags'),
  },
  activities: {
    recent: (filters: ActivityFilters = {}) => call<RecentActivity[]>('activities.recent', filters),
    /** One timeline entry whole. */
    get: (id: Id) => call<PanelActivity>('activities.get', { id }),
  },
  tasks: {
    list: (filters: TaskFilters = {}) => call<Task[]>('tasks.list', filters),
    get: (id: Id) => call<Task>('tasks.get', { id }),
    create: (task: NewTask) => call<Task>('tasks.create', { task }),
    update: (id: Id, patch: TaskPatch) => call<Task>('tasks.update', { id, patch }),
    complete: (id: Id, done = true) => call<Task>('tasks.complete', { id, done }),
    remove: (id: Id) => call<null>('tasks.delete', { id }),
  },
  calls: {
    queue: (filters: QueueFilters = {}) => call<QueueItem[]>('calls.queue', filters),
    list: (filters: CallFilters = {}) => call<Call[]>('calls.list', filters),
    get: (id: Id) => call<Call>('calls.get', { id }),
    /** `replaces`: this window's own open call, which gives way; `takeOver`: end whatever call is open elsewhere. */
    start: (leadId: Id, scriptId?: Id, beside: { replaces?: Id; takeOver?: boolean } = {}) =>
      call<Call>('calls.start', {
        lead_id: leadId,
        script_id: scriptId ?? null,
        ...(beside.replaces !== undefined ? { replaces: beside.replaces } : {}),
        ...(beside.takeOver ? { take_over: true } : {}),
      }),
    say: (id: Id, stepId: string) => call<LiveReply>('calls.say', { id, step_id: stepId }),
    objection: (id: Id, objectionId: string) => call<LiveReply>('calls.objection', { id, objection_id: objectionId }),
    finish: (id: Id, result: CallResult) => call<Call>('calls.finish', { ...result, id }),
    cancel: (id: Id) => call<null>('calls.cancel', { id }),
    /** Gives the call back as the page goes away; nothing waits for the answer. */
    cancelWhileLeaving: (id: Id) => sendWhileLeaving('calls.cancel', { id }),
  },
  scripts: {
    list: () => call<Script[]>('scripts.list'),
    get: (id: Id) => call<Script>('scripts.get', { id }),
    save: (script: ScriptFields) => call<Script>('scripts.save', { script }),
    remove: (id: Id) => call<null>('scripts.delete', { id }),
    forLead: (leadId: Id, scriptId?: Id) => call<Script>('scripts.for_lead', { lead_id: leadId, script_id: scriptId ?? null }),
  },
  templates: {
    list: (filters: TemplateFilters = {}) => call<Template[]>('templates.list', filters),
    save: (template: TemplateFields) => call<Template>('templates.save', { template }),
    remove: (id: Id) => call<null>('templates.delete', { id }),
    render: (request: RenderRequest) => call<RenderedTemplate>('templates.render', request),
  },
  messages: {
    conversations: (filters: ConversationFilters = {}) => call<Conversation[]>('messages.conversations', filters),
    thread: (leadId: Id) => call<InboxMessage[]>('messages.thread', { lead_id: leadId }),
    send: (message: MessageDraft) => call<InboxMessage>('messages.send', message),
    outbox: (filters: OutboxFilters = {}) => call<InboxMessage[]>('messages.outbox', filters),
    /** One message whole. */
    get: (id: Id) => call<InboxMessage>('messages.get', { id }),
    stats: (days = 30) => call<ChannelStats[]>('messages.stats', { days }),
  },
  automations: {
    list: () => call<Automation[]>('automations.list'),
    save: (automation: AutomationFields) => call<Automation>('automations.save', { automation }),
    toggle: (id: Id, enabled: boolean) => call<Automation>('automations.toggle', { id, enabled }),
    remove: (id: Id) => call<null>('automations.delete', { id }),
    runs: (filters: RunFilters = {}) => call<AutomationRun[]>('automations.runs', filters),
    test: (id: Id, leadId: Id) => call<AutomationRun>('automations.test', { id, lead_id: leadId }),
  },
  campaigns: {
    list: () => call<Campaign[]>('campaigns.list'),
    get: (id: Id) => call<Campaign>('campaigns.get', { id }),
    save: (campaign: CampaignFields) => call<Campaign>('campaigns.save', { campaign }),
    preview: (segment: Segment, channel: string) => call<AudiencePreview>('campaigns.preview', { segment, channel }),
    send: (id: Id) => call<Campaign>('campaigns.send', { id }),
    cancel: (id: Id) => call<Campaign>('campaigns.cancel', { id }),
    remove: (id: Id) => call<null>('campaigns.delete', { id }),
  },
  ai: {
    status: () => call<AiStatus>('ai.status'),
    lead: (leadId: Id) => call<LeadInsight>('ai.lead', { lead_id: leadId }),
    draft: (request: DraftRequest) => call<DraftReply>('ai.draft', request),
    team: (days = 30) => call<TeamReport>('ai.team', { days }),
    agent: (userId: Id, days = 30) => call<AgentReportCard>('ai.agent', { user_id: userId, days }),
    insights: () => call<AdviceCard[]>('ai.insights'),
    conversations: () => call<AiConversationEntry[]>('ai.conversations'),
    conversation: (id: Id) => call<AiConversation>('ai.conversation', { id }),
    ask: (text: string, conversationId?: Id, lang?: string) =>
      call<AskReply>('ai.ask', { text, conversation_id: conversationId ?? null, ...(lang ? { lang } : {}) }),
    removeConversation: (id: Id) => call<null>('ai.delete_conversation', { id }),
  },
  reports: {
    overview: (days = 30, ownerId?: Id) => call<Overview>('reports.overview', { days, owner_id: ownerId ?? null }),
    today: () => call<TodayReply>('reports.today'),
  },
  pulse: {
    since: (seq: number) => call<FeedReply>('events.since', { seq }),
    notices: () => call<Notice[]>('notices.list'),
    /** One notice whole. */
    notice: (id: Id) => call<Notice>('notices.get', { id }),
    readNotices: (id?: Id) => call<null>('notices.read', { id: id ?? null }),
  },
  settings: {
    get: () => call<Settings>('settings.get'),
    set: (patch: SettingsPatch) => call<Settings>('settings.set', { patch }),
    resetDemo: () => call<null>('demo.reset'),
    pulse: (kind: PulseKind) => call<SamplePulse>('demo.pulse', { kind }),
  },
  workspace: {
    status: (lang?: string) => call<WorkspaceStatus>('workspace.status', lang ? { lang } : {}),
    startSample: () => call<WorkspaceStatus>('workspace.start_sample'),
    linkCentre: (url: string, username: string, password: string, newPassword?: string) =>
      call<LinkReply>('workspace.link_centre', {
        url,
        username,
        password,
        ...(newPassword !== undefined ? { new_password: newPassword } : {}),
      }),
    unlink: () => call<WorkspaceStatus>('workspace.unlink'),
    syncNow: () => call<WorkspaceStatus>('workspace.sync_now'),
  },
  recordings: {
    list: (filters: RecordingFilters = {}) => call<Recording[]>('recordings.list', filters),
    upload: (callId: Id, path: string, durationSec: number) =>
      call<Recording>('recordings.upload', { call_id: callId, path, duration_sec: durationSec }),
    uploadData: async (callId: Id, file: File, durationSec?: number): Promise<Recording> => {
      if (file.size > MAX_RECORDING_BYTES) throw toEngineError('invalid: The recording is larger than 50 MB.')
      const [data, seconds] = await Promise.all([
        readFileBase64(file),
        durationSec !== undefined ? Promise.resolve(durationSec) : measureAudioSeconds(file),
      ])
      return call<Recording>('recordings.upload_data', {
        call_id: callId,
        name: file.name,
        mime: file.type,
        data_base64: data,
        duration_sec: seconds,
      })
    },
  },
  files: {
    save: (name: string, base64: string) => call<SavedFile>('files.save', { name, data_base64: base64 }),
  },
  centre: {
    status: () => call<CentreStatus>('centre.status'),
    /** Always refused: a desk links to its centre through `workspace.link_centre`. */
    connect: (url: string, username: string, password: string) => call<never>('centre.connect', { url, username, password }),
    disconnect: () => call<CentreStatus>('centre.disconnect'),
    importLeads: () => call<CentreImport>('centre.import_leads'),
  },
}
