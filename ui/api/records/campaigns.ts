// Campaigns as the engine keeps them: the record with its live figures, the
// segment that picks its audience, and the audience preview.

import type { MessageChannel, Temperature } from '../meta'
import type { Lead } from '../types'

export type CampaignStatus = 'draft' | 'scheduled' | 'sending' | 'sent' | 'cancelled' | 'failed'

export interface CampaignStats {
  recipients: number
  sent: number
  delivered: number
  read: number
  replied: number
  failed: number
}

/** Filters over the leads; an absent member filters nothing. */
export interface Segment {
  stage_keys?: string[]
  source_keys?: string[]
  temperatures?: Temperature[]
  tags?: string[]
  course_ids?: number[]
  owner_ids?: number[]
  app_installed?: boolean
  inactive_days?: number
}

export interface Campaign {
  id: number
  name: string
  channel: MessageChannel
  subject: string | null
  body: string
  template_id: number | null
  segment: Segment
  status: CampaignStatus
  scheduled_at: string | null
  sent_at: string | null
  created_by: number | null
  created_by_name: string | null
  created_at: string
  stats: CampaignStats
}

export interface AudiencePreview {
  matched: number
  reachable: number
  excluded: { no_consent: number; no_app: number; do_not_contact: number; no_address: number }
  sample: Lead[]
}

/** `campaigns.save`: a new campaign without `id`, else the changes to that one. */
export interface CampaignFields {
  id?: number
  name?: string
  channel?: MessageChannel
  subject?: string | null
  body?: string
  template_id?: number | null
  segment?: Segment
  status?: 'draft' | 'scheduled'
  scheduled_at?: string | null
}
