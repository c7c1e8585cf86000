import { describe, expect, it } from 'vitest'
import { campaignDraft, campaignPayload, segmentDraft, segmentPayload, sendingProgress, shownStatus } from './campaigns'
import type { Campaign } from '../api/records/campaigns'

describe('the segment a campaign is saved with', () => {
  const empty = segmentDraft({})

  it.each([
    ['no filter', {}, {}],
    ['stages and owners', { stage_keys: ['new'], owner_ids: [3] }, { stage_keys: ['new'], owner_ids: [3] }],
    ['families without the app', { app: 'no' as const }, { app_installed: false }],
    ['families with the app', { app: 'yes' as const }, { app_installed: true }],
    ['zero days filter nothing', { inactive_days: 0 }, {}],
    ['days past a year are held to a year', { inactive_days: 900 }, { inactive_days: 365 }],
    ['a fraction of a day filters nothing', { inactive_days: 2.5 }, {}],
  ])('%s', (_name, change, expected) => {
    expect(segmentPayload({ ...empty, ...change })).toEqual(expected)
  })

  it('reads back what it saved', () => {
    const segment = { tags: ['vip'], temperatures: ['hot' as const], app_installed: false, inactive_days: 30 }
    expect(segmentPayload(segmentDraft(segment))).toEqual(segment)
  })
})

describe('the campaign record', () => {
  const saved: Campaign = {
    id: 4,
    name: 'Open day',
    channel: 'email',
    subject: 'Come and see us',
    body: 'Hello {{name}}',
    template_id: null,
    segment: { stage_keys: ['new'] },
    status: 'scheduled',
    scheduled_at: '2026-12-20T05:00:00Z',
    sent_at: null,
    created_by: 1,
    created_by_name: 'Boss',
    created_at: '2026-12-08T11:53:00Z',
    stats: { recipients: 10, sent: 0, delivered: 0, read: 0, replied: 0, failed: 0 },
  }

  it.each([
    ['an e-mail keeps its subject', 'email' as const, 'scheduled' as const, 'Come and see us', '2026-12-20T05:00:00Z'],
    ['an SMS has none', 'sms' as const, 'scheduled' as const, null, '2026-12-20T05:00:00Z'],
    ['a draft keeps no time', 'email' as const, 'draft' as const, 'Come and see us', null],
  ])('%s', (_name, channel, status, subject, time) => {
    const payload = campaignPayload({ ...campaignDraft(saved), channel }, status)
    expect(payload).toMatchObject({ id: 4, channel, status, subject, scheduled_at: time, segment: { stage_keys: ['new'] } })
  })

  it('creates without an id', () => {
    expect(campaignPayload(campaignDraft(null), 'draft')).not.toHaveProperty('id')
  })
})

describe('how far a campaign has gone out', () => {
  it.each([
    [{ recipients: 0, sent: 0, failed: 0 }, 0],
    [{ recipients: 30, sent: 9, failed: 3 }, 0.4],
    [{ recipients: 10, sent: 12, failed: 0 }, 1],
  ])('%o gives %d', (stats, share) => {
    expect(sendingProgress({ delivered: 0, read: 0, replied: 0, ...stats })).toBeCloseTo(share)
  })
})

describe('the status a campaign shows', () => {
  const stats = { recipients: 40, sent: 0, delivered: 0, read: 0, replied: 0, failed: 0 }
  it.each([
    ['sent while its figures still count up', 'sent', { sent: 31, failed: 2 }, 'sending'],
    ['sent once every message left or failed', 'sent', { sent: 38, failed: 2 }, 'sent'],
    ['sent to nobody', 'sent', { recipients: 0 }, 'sent'],
    ['sending as it is', 'sending', { sent: 3 }, 'sending'],
    ['a draft as it is', 'draft', {}, 'draft'],
  ] as const)('reads %s', (_, status, figures, shown) => {
    expect(shownStatus({ status, stats: { ...stats, ...figures } })).toBe(shown)
  })
})
