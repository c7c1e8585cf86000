import type { Lead } from '../types'

// What the lead operations answer besides a lead or a page of leads.

/** A tag and how many leads carry it, most used first. */
export interface TagCount {
  tag: string
  count: number
}

/** How many leads a bulk operation changed. */
export interface Changed {
  changed: number
}

/** A row the engine would not take, at its position (from 0) among the rows sent, with the engine's reason. */
export interface ImportRefusal {
  row: number
  reason: string
}

/** How many rows an import created and how many it passed over; `refused` lists those it could not store, when any. */
export interface ImportReply {
  created: number
  skipped: number
  refused?: ImportRefusal[]
}

/** What an import would do, nothing stored: `duplicates` are the positions (from 0) of the rows it would skip as known numbers. */
export interface ImportPreview extends ImportReply {
  duplicates: number[]
}

/** The new lead and the leads that already hold its phone. */
export interface CreatedLead {
  lead: Lead
  duplicates: Lead[]
}

/**
 * `leads.list`: an absent member filters nothing. `sort` is a column name,
 * descending with a leading "-" (the newest first unless given).
 */
export interface LeadFilters {
  q?: string
  stage_keys?: string[]
  stage_kind?: string
  source_ids?: number[]
  course_ids?: number[]
  owner_id?: number
  /** Only the leads nobody owns; wins over `owner_id`. */
  unassigned?: boolean
  temperature?: string[]
  tags?: string[]
  /** Created within the last n days. */
  created_days?: number
  /** Not heard of for more than n days. */
  silent_days?: number
  sort?: string
  limit?: number
  offset?: number
}

/** The lead's own fields a form writes; every one may be left out. */
export interface LeadFields {
  full_name?: string
  phone?: string
  email?: string | null
  contact_kind?: string
  student_name?: string | null
  student_age?: number | null
  school?: string | null
  district?: string | null
  course_id?: number | null
  source_id?: number | null
  language?: string
  tags?: string[]
  note?: string
  app_installed?: boolean
  consent_sms?: boolean
  consent_email?: boolean
  do_not_contact?: boolean
  value?: number
  next_action_at?: string | null
}

/** `leads.create`: the fields, and where the new lead starts and who owns it. */
export interface NewLead extends LeadFields {
  full_name: string
  stage_key?: string
  owner_id?: number | null
  external_id?: string | null
  created_at?: string
}
