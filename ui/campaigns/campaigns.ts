import type { Tone } from '@kit'
import type { MessageChannel, Temperature } from '../api/meta'
import { savedChanges } from '../api/edits'
import type { Campaign, CampaignFields, CampaignStats, CampaignStatus, Segment } from '../api/records/campaigns'

// What the campaign editor holds while a person works on it, and how it turns
// into the record the engine saves.

export type AppFilter = 'any' | 'yes' | 'no'

export interface SegmentDraft {
  stage_keys: string[]
  source_keys: string[]
  temperatures: Temperature[]
  tags: string[]
  course_ids: number[]
  owner_ids: number[]
  app: AppFilter
  inactive_days: number | null
}

export interface CampaignDraft {
  id: number | null
  name: string
  channel: MessageChannel
  subject: string
  body: string
  template_id: number | null
  segment: SegmentDraft
  scheduled_at: string | null
}

export const MAX_INACTIVE_DAYS = 365

export const statusTone: Record<CampaignStatus, Tone> = {
  draft: 'neutral',
  scheduled: 'primary',
  sending: 'warning',
  sent: 'success',
  cancelled: 'danger',
  failed: 'danger',
}

/** Only drafts and scheduled campaigns can still be changed or sent. */
export function isEditable(status: CampaignStatus): boolean {
  return status === 'draft' || status === 'scheduled'
}

export function segmentDraft(segment: Segment | null | undefined): SegmentDraft {
  const app = segment?.app_installed
  return {
    stage_keys: [...(segment?.stage_keys ?? [])],
    source_keys: [...(segment?.source_keys ?? [])],
    temperatures: [...(segment?.temperatures ?? [])],
    tags: [...(segment?.tags ?? [])],
    course_ids: [...(segment?.course_ids ?? [])],
    owner_ids: [...(segment?.owner_ids ?? [])],
    app: app === true ? 'yes' : app === false ? 'no' : 'any',
    inactive_days: segment?.inactive_days ?? null,
  }
}

/** The segment with only the filters that narrow the audience. */
export function segmentPayload(draft: SegmentDraft): Segment {
  const segment: Segment = {}
  if (draft.stage_keys.length > 0) segment.stage_keys = [...draft.stage_keys]
  if (draft.source_keys.length > 0) segment.source_keys = [...draft.source_keys]
  if (draft.temperatures.length > 0) segment.temperatures = [...draft.temperatures]
  if (draft.tags.length > 0) segment.tags = [...draft.tags]
  if (draft.course_ids.length > 0) segment.course_ids = [...draft.course_ids]
  if (draft.owner_ids.length > 0) segment.owner_ids = [...draft.owner_ids]
  if (draft.app !== 'any') segment.app_installed = draft.app === 'yes'
  const days = draft.inactive_days
  if (days !== null && Number.isInteger(days) && days >= 1) segment.inactive_days = Math.min(days, MAX_INACTIVE_DAYS)
  return segment
}

export function campaignDraft(campaign: Campaign | null): CampaignDraft {
  return {
    id: campaign?.id ?? null,
    name: campaign?.name ?? '',
    channel: campaign?.channel ?? 'sms',
    subject: campaign?.subject ?? '',
    body: campaign?.body ?? '',
    template_id: campaign?.template_id ?? null,
    segment: segmentDraft(campaign?.segment),
    scheduled_at: campaign?.scheduled_at ?? null,
  }
}

/** The record to save; an SMS has no subject, and a draft keeps no time. */
export function campaignPayload(draft: CampaignDraft, status: 'draft' | 'scheduled'): CampaignFields {
  const subject = draft.subject.trim()
  return {
    ...(draft.id !== null ? { id: draft.id } : {}),
    name: draft.name,
    channel: draft.channel,
    subject: draft.channel === 'sms' || subject === '' ? null : subject,
    body: draft.body,
    template_id: draft.template_id,
    segment: segmentPayload(draft.segment),
    status,
    scheduled_at: status === 'scheduled' ? draft.scheduled_at : null,
  }
}

/**
 * What a save of the campaign sends: a new one whole; a stored one as its id
 * and what differs from the campaign as it was opened (`loaded`, stored with
 * `loadedStatus`), its status and time always together, since a scheduled
 * campaign needs its time in the same save.
 */
export function campaignChanges(
  loaded: CampaignDraft,
  loadedStatus: 'draft' | 'scheduled',
  draft: CampaignDraft,
  status: 'draft' | 'scheduled',
): CampaignFields {
  const edited = campaignPayload(draft, status)
  const changes = savedChanges(campaignPayload(loaded, loadedStatus), edited)
  if ('status' in changes || 'scheduled_at' in changes) return { ...changes, status: edited.status, scheduled_at: edited.scheduled_at }
  return changes
}

/** The share of the audience whose message has left or failed, 0 to 1. */
export function sendingProgress(stats: CampaignStats): number {
  if (stats.recipients <= 0) return 0
  return Math.min(1, (stats.sent + stats.failed) / stats.recipients)
}

/**
 * The status a person is shown: "sent" only once the figures say every message
 * has left or failed, so the words never run ahead of the numbers beside them.
 */
export function shownStatus(campaign: Pick<Campaign, 'status' | 'stats'>): CampaignStatus {
  const { recipients } = campaign.stats
  if (campaign.status === 'sent' && recipients > 0 && sendingProgress(campaign.stats) < 1) return 'sending'
  return campaign.status
}
