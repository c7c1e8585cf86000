import { callEngine, toEngineError, type Args } from './engine'
import type { LeadRead } from './leadRead'
import type { Catalog, LoginReply, SavedFile, Settings, User, WorkspaceStatus } from './types'

// The one place that names the engine's operations and their arguments. Every
// wrapper answers what callEngine answers; callers name the result type.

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
    audio.onloadedmetadata = () =>
      finish(Number.isFinite(audio.duration) && audio.duration > 0 ? Math.round(audio.duration) : 0)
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
    logout: () => call('auth.logout'),
    accounts: <T = unknown>() => call<T>('auth.accounts'),
    changePassword: (current: string, next: string) => call('auth.change_password', { current, next }),
  },
  users: {
    list: <T = User[]>() => call<T>('users.list'),
    save: <T = User>(user: Args) => call<T>('users.save', { user }),
    remove: (id: Id) => call('users.delete', { id }),
  },
  catalog: {
    get: () => call<Catalog>('catalog.get'),
    saveStage: <T = unknown>(stage: Args) => call<T>('catalog.save_stage', { stage }),
    reorderStages: (ids: Id[]) => call('catalog.reorder_stages', { ids }),
    saveSource: <T = unknown>(source: Args) => call<T>('catalog.save_source', { source }),
    saveCourse: <T = unknown>(course: Args) => call<T>('catalog.save_course', { course }),
    remove: (table: string, id: Id) => call('catalog.delete', { table, id }),
  },
  leads: {
    list: <T = unknown>(filters: Args = {}) => call<T>('leads.list', filters),
    get: (id: Id) => call<LeadRead>('leads.get', { id }),
    create: <T = unknown>(lead: Args) => call<T>('leads.create', { lead }),
    update: <T = unknown>(id: Id, patch: Args) => call<T>('leads.update', { id, patch }),
    move: <T = unknown>(id: Id, stageKey: string, lostReason?: string) =>
      call<T>('leads.move', { id, stage_key: stageKey, lost_reason: lostReason ?? null }),
    assign: <T = unknown>(ids: Id[], ownerId: Id | null) => call<T>('leads.assign', { ids, owner_id: ownerId }),
    bulkMove: <T = unknown>(ids: Id[], stageKey: string) => call<T>('leads.bulk_move', { ids, stage_key: stageKey }),
    bulkTag: <T = unknown>(ids: Id[], tag: string) => call<T>('leads.bulk_tag', { ids, tag }),
    remove: <T = unknown>(ids: Id[]) => call<T>('leads.delete', { ids }),
    duplicates: <T = unknown>(phone: string) => call<T>('leads.duplicates', { phone }),
    import: <T = unknown>(rows: Args[]) => call<T>('leads.import', { rows }),
    note: <T = unknown>(id: Id, body: string) => call<T>('leads.note', { id, body }),
    tags: <T = string[]>() => call<T>('leads.tags'),
  },
  activities: {
    recent: <T = unknown>(filters: Args = {}) => call<T>('activities.recent', filters),
  },
  tasks: {
    list: <T = unknown>(filters: Args = {}) => call<T>('tasks.list', filters),
    create: <T = unknown>(task: Args) => call<T>('tasks.create', { task }),
    update: <T = unknown>(id: Id, patch: Args) => call<T>('tasks.update', { id, patch }),
    complete: <T = unknown>(id: Id, done = true) => call<T>('tasks.complete', { id, done }),
    remove: (id: Id) => call('tasks.delete', { id }),
  },
  calls: {
    queue: <T = unknown>(filters: Args = {}) => call<T>('calls.queue', filters),
    list: <T = unknown>(filters: Args = {}) => call<T>('calls.list', filters),
    get: <T = unknown>(id: Id) => call<T>('calls.get', { id }),
    start: <T = unknown>(leadId: Id, scriptId?: Id) =>
      call<T>('calls.start', { lead_id: leadId, script_id: scriptId ?? null }),
    say: <T = unknown>(id: Id, stepId: string) => call<T>('calls.say', { id, step_id: stepId }),
    objection: <T = unknown>(id: Id, objectionId: string) => call<T>('calls.objection', { id, objection_id: objectionId }),
    finish: <T = unknown>(id: Id, result: Args) => call<T>('calls.finish', { ...result, id }),
    cancel: <T = unknown>(id: Id) => call<T>('calls.cancel', { id }),
  },
  scripts: {
    list: <T = unknown>() => call<T>('scripts.list'),
    get: <T = unknown>(id: Id) => call<T>('scripts.get', { id }),
    save: <T = unknown>(script: Args) => call<T>('scripts.save', { script }),
    remove: (id: Id) => call('scripts.delete', { id }),
    forLead: <T = unknown>(leadId: Id, scriptId?: Id) =>
      call<T>('scripts.for_lead', { lead_id: leadId, script_id: scriptId ?? null }),
  },
  templates: {
    list: <T = unknown>(filters: Args = {}) => call<T>('templates.list', filters),
    save: <T = unknown>(template: Args) => call<T>('templates.save', { template }),
    remove: (id: Id) => call('templates.delete', { id }),
    render: <T = unknown>(request: Args = {}) => call<T>('templates.render', request),
  },
  messages: {
    conversations: <T = unknown>(filters: Args = {}) => call<T>('messages.conversations', filters),
    thread: <T = unknown>(leadId: Id) => call<T>('messages.thread', { lead_id: leadId }),
    send: <T = unknown>(message: Args = {}) => call<T>('messages.send', message),
    outbox: <T = unknown>(filters: Args = {}) => call<T>('messages.outbox', filters),
    stats: <T = unknown>(days = 30) => call<T>('messages.stats', { days }),
  },
  automations: {
    list: <T = unknown>() => call<T>('automations.list'),
    save: <T = unknown>(automation: Args) => call<T>('automations.save', { automation }),
    toggle: <T = unknown>(id: Id, enabled: boolean) => call<T>('automations.toggle', { id, enabled }),
    remove: (id: Id) => call('automations.delete', { id }),
    runs: <T = unknown>(filters: Args = {}) => call<T>('automations.runs', filters),
    test: <T = unknown>(id: Id, leadId: Id) => call<T>('automations.test', { id, lead_id: leadId }),
  },
  campaigns: {
    list: <T = unknown>() => call<T>('campaigns.list'),
    get: <T = unknown>(id: Id) => call<T>('campaigns.get', { id }),
    save: <T = unknown>(campaign: Args) => call<T>('campaigns.save', { campaign }),
    preview: <T = unknown>(segment: unknown, channel: string) => call<T>('campaigns.preview', { segment, channel }),
    send: <T = unknown>(id: Id) => call<T>('campaigns.send', { id }),
    cancel: <T = unknown>(id: Id) => call<T>('campaigns.cancel', { id }),
    remove: (id: Id) => call('campaigns.delete', { id }),
  },
  ai: {
    status: <T = unknown>() => call<T>('ai.status'),
    lead: <T = unknown>(leadId: Id) => call<T>('ai.lead', { lead_id: leadId }),
    draft: <T = unknown>(request: Args = {}) => call<T>('ai.draft', request),
    team: <T = unknown>(days = 30) => call<T>('ai.team', { days }),
    agent: <T = unknown>(userId: Id, days = 30) => call<T>('ai.agent', { user_id: userId, days }),
    insights: <T = unknown>() => call<T>('ai.insights'),
    conversations: <T = unknown>() => call<T>('ai.conversations'),
    conversation: <T = unknown>(id: Id) => call<T>('ai.conversation', { id }),
    ask: <T = unknown>(text: string, conversationId?: Id) =>
      call<T>('ai.ask', { text, conversation_id: conversationId ?? null }),
    removeConversation: (id: Id) => call('ai.delete_conversation', { id }),
  },
  reports: {
    overview: <T = unknown>(days = 30, ownerId?: Id) => call<T>('reports.overview', { days, owner_id: ownerId ?? null }),
    today: <T = unknown>() => call<T>('reports.today'),
  },
  pulse: {
    since: <T = unknown>(seq: number) => call<T>('events.since', { seq }),
    notices: <T = unknown>() => call<T>('notices.list'),
    readNotices: <T = unknown>(id?: Id) => call<T>('notices.read', { id: id ?? null }),
  },
  settings: {
    get: () => call<Settings>('settings.get'),
    set: <T = Settings>(patch: Args) => call<T>('settings.set', { patch }),
    resetDemo: <T = unknown>() => call<T>('demo.reset'),
    pulse: <T = unknown>(kind: string) => call<T>('demo.pulse', { kind }),
  },
  workspace: {
    status: (lang?: string) => call<WorkspaceStatus>('workspace.status', lang ? { lang } : {}),
    startSample: <T = unknown>() => call<T>('workspace.start_sample'),
    linkCentre: <T = unknown>(url: string, username: string, password: string, newPassword?: string) =>
      call<T>('workspace.link_centre', {
        url,
        username,
        password,
        ...(newPassword !== undefined ? { new_password: newPassword } : {}),
      }),
    unlink: <T = unknown>() => call<T>('workspace.unlink'),
    syncNow: <T = unknown>() => call<T>('workspace.sync_now'),
  },
  recordings: {
    list: <T = unknown>(filters: Args = {}) => call<T>('recordings.list', filters),
    upload: <T = unknown>(callId: Id, path: string, durationSec: number) =>
      call<T>('recordings.upload', { call_id: callId, path, duration_sec: durationSec }),
    uploadData: async <T = unknown>(callId: Id, file: File, durationSec?: number): Promise<T> => {
      if (file.size > MAX_RECORDING_BYTES) throw toEngineError('invalid: The recording is larger than 50 MB.')
      const [data, seconds] = await Promise.all([
        readFileBase64(file),
        durationSec !== undefined ? Promise.resolve(durationSec) : measureAudioSeconds(file),
      ])
      return call<T>('recordings.upload_data', {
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
    status: <T = unknown>() => call<T>('centre.status'),
    connect: <T = unknown>(url: string, username: string, password: string) =>
      call<T>('centre.connect', { url, username, password }),
    disconnect: <T = unknown>() => call<T>('centre.disconnect'),
    importLeads: <T = unknown>() => call<T>('centre.import_leads'),
  },
}
