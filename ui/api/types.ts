// The records the shell itself reads. The other operations' records, and
// what each operation is given, live in `records/`, one file per area.

import type { MaybeCut } from './edits'

/** A person; the catalogue gives a switched-off one's long texts cut (`cut`). */
export interface User extends MaybeCut {
  id: number
  username: string
  full_name: string
  /** admin or agent */
  role: string
  title: string
  phone: string
  email: string
  active: boolean
  daily_call_goal: number
  monthly_enrol_goal: number
  created_at: string
  /** The centre's id of the person on a linked desk. */
  external_id: string | null
}

export interface Stage {
  id: number
  key: string
  name: string
  position: number
  /** open, won or lost */
  kind: string
  color: string
  /** The chance, 0 to 100, that a lead in this stage enrols. */
  probability: number
  /** Hours a lead may wait in the stage before it is late; null: never late. */
  sla_hours: number | null
  /** The centre's id of the stage on a linked desk. */
  external_id: string | null
}

/** What sources and courses have alike; a switched-off one's long texts come cut (`cut`). */
export interface CatalogEntry extends MaybeCut {
  id: number
  name: string
  active: boolean
  /** The centre's id of it on a linked desk. */
  external_id: string | null
}

/** Where leads come from, with what it costs a month. */
export interface Source extends CatalogEntry {
  key: string
  kind: string
  monthly_cost: number
}

export interface Course extends CatalogEntry {
  category: string
  price: number
  duration_months: number
  level: string | null
}

export interface Catalog {
  stages: Stage[]
  sources: Source[]
  courses: Course[]
  users: User[]
}

/** One message channel as the settings keep it. */
export interface ChannelSetting {
  enabled: boolean
  /** The delivery mode: "sandbox" in every default. */
  mode: string
  /** What the messages go out under: a name, for e-mail an address. */
  sender: string
}

/** The workspace's settings as `settings.get` gives them, every one filled (a default where none is stored). */
export interface Settings {
  centre_name: string
  branch: string
  /** The centre's time zone, as a zone name. */
  timezone: string
  first_response_minutes: number
  /** The working day as 24-hour times, "09:00" to "20:00". */
  working_hours: { from: string; to: string }
  channels: { app: ChannelSetting; sms: ChannelSetting; email: ChannelSetting }
  /** The sample centre's simulated activity is on. */
  demo_activity: boolean
  /** The sample centre's clock factor. */
  demo_speed: number
  /** The workspace is the sample centre. */
  is_demo: boolean
}

/** `settings.set`: the settings to change; the others stay. */
export type SettingsPatch = Partial<Settings>

export interface WorkspaceFeatures {
  ai: boolean
  sms: boolean
  email: boolean
  push: boolean
  recordings: boolean
  transcription: boolean
}

export interface WorkspaceSync {
  /** off, idle, syncing, offline or error */
  state: string
  last_at: string | null
  pending: number
  error: string | null
}

export interface WorkspaceStatus {
  /** new, sample or centre */
  mode: string
  centre?: { name?: string; url?: string; slug?: string; timezone?: string } | null
  sync?: WorkspaceSync
  features?: WorkspaceFeatures
  /** The engine's background work that keeps failing (messages, automations, campaigns), or null. */
  background_error?: string | null
  /** True while the engine builds the figures it keeps (counts, queues, reports). */
  preparing?: boolean
  version?: string
}

/** What this desk holds of its link: never a live answer of the centre. */
export interface CentreStatus {
  connected: boolean
  url: string | null
  centre_name: string | null
  username: string | null
  user_name: string | null
  checked_at: string | null
  error: string | null
}

/** What `centre.import_leads` counts once the sync has run. */
export interface CentreImport {
  imported: number
  skipped: number
}

export interface Badges {
  inbox: number
  tasks: number
  queue: number
  notifications: number
}

export interface LoginReply {
  user: User
  token: string
}

/** A sample account the sign-in page offers, with its password. */
export interface SampleAccount {
  username: string
  full_name: string
  role: string
  title?: string | null
  password: string
}

/** The member signed in at the centre and the workspace now linked to it. */
export interface LinkReply extends LoginReply {
  status: WorkspaceStatus
}

/** A template filled for one lead. */
export interface RenderedTemplate {
  subject: string | null
  body: string
}

export interface SavedFile {
  folder: string
  name: string
}

/**
 * One lead as every lead operation gives it: its own columns and the joined
 * stage, source, course and owner names with its unread messages and open
 * follow-ups. A lead always has a phone (empty when unknown) and a list of tags.
 */
export interface Lead {
  id: number
  full_name: string
  phone: string
  email: string | null
  contact_kind: string
  student_name: string | null
  student_age: number | null
  school: string | null
  district: string | null
  course_id: number | null
  source_id: number | null
  stage_id: number
  owner_id: number | null
  score: number
  temperature: string
  value: number
  language: string
  tags: string[]
  note: string
  app_installed: boolean
  consent_sms: boolean
  consent_email: boolean
  do_not_contact: boolean
  lost_reason: string | null
  external_id: string | null
  created_at: string
  updated_at: string
  stage_changed_at: string
  last_contact_at: string | null
  next_action_at: string | null
  stage_key: string
  stage_name: string
  stage_kind: string
  stage_color: string | null
  source_name: string | null
  source_key: string | null
  course_name: string | null
  owner_name: string | null
  unread: number
  open_tasks: number
}

/** A page of the lead register and the number of leads that match in all. */
export interface LeadPage {
  items: Lead[]
  total: number
}
