import { beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { flushPromises, mount, RouterLinkStub } from '@vue/test-utils'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { FormField, MultiSelect } from '@kit'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import campaignTexts from '../../texts/campaigns/en'
import type { AudiencePreview as Preview, Campaign, CampaignStatus } from '../../api/records/campaigns'
import { segmentDraft, type SegmentDraft } from '../campaigns'
import AudiencePreview from './AudiencePreview.vue'
import CampaignCard from './CampaignCard.vue'
import SegmentBuilder from './SegmentBuilder.vue'

vi.mock('../../api/engineApi', () => ({
  engineApi: { leads: { tags: () => Promise.resolve([{ tag: 'vip', count: 3 }]) } },
}))

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...campaignTexts }))
  await loadLanguage('en')
})

function campaign(status: CampaignStatus): Campaign {
  return {
    id: 7,
    name: 'Open day',
    channel: 'sms',
    subject: null,
    body: 'Come on Saturday',
    template_id: null,
    segment: {},
    status,
    scheduled_at: status === 'scheduled' ? '2026-12-20T05:00:00Z' : null,
    sent_at: null,
    created_by: 1,
    created_by_name: 'Boss',
    created_at: '2026-12-08T11:53:00Z',
    // A sent campaign's messages have all left; one still sending has 12 of 30 out.
    stats:
      status === 'sent'
        ? { recipients: 30, sent: 27, delivered: 20, read: 8, replied: 2, failed: 3 }
        : { recipients: 30, sent: 9, delivered: 6, read: 2, replied: 1, failed: 3 },
  }
}

const mountCard = (status: CampaignStatus) =>
  mount(CampaignCard, { props: { campaign: campaign(status) }, global: { stubs: { RouterLink: RouterLinkStub } } })

describe('a campaign in the list', () => {
  it.each([
    ['draft', false, true, false],
    ['scheduled', true, true, false],
    ['sending', true, false, true],
    ['sent', false, true, false],
    ['cancelled', false, true, false],
    ['failed', false, true, false],
  ] as const)('%s: stop %s, delete %s, progress %s', (status, stop, remove, progress) => {
    const card = mountCard(status)
    expect(card.find('[data-campaign-stop]').exists()).toBe(stop)
    expect(card.find('[data-campaign-delete]').exists()).toBe(remove)
    expect(card.find('[role="progressbar"]').exists()).toBe(progress)
  })

  it('reads "Sending" with its progress, not "Sent", until the figures reach the audience', async () => {
    const card = mount(CampaignCard, {
      props: { campaign: { ...campaign('sent'), stats: { recipients: 30, sent: 9, delivered: 6, read: 2, replied: 1, failed: 3 } } },
      global: { stubs: { RouterLink: RouterLinkStub } },
    })
    expect(card.get('[data-campaign-status]').attributes('data-campaign-status')).toBe('sending')
    expect(card.find('[role="progressbar"]').exists()).toBe(true)
    await card.setProps({ campaign: campaign('sent') })
    expect(card.get('[data-campaign-status]').attributes('data-campaign-status')).toBe('sent')
    expect(card.find('[role="progressbar"]').exists()).toBe(false)
  })

  // Sent and failed never share a message: together they are what has gone out.
  it.each([
    ['app', ['30', '9', '6', '2', '1', '3']],
    ['email', ['30', '9', '6', '2', '1', '3']],
    ['sms', ['30', '9', '6', '—', '1', '3']],
  ] as const)('on %s shows its audience and the five figures, and how far it has gone out', (channel, shown) => {
    const card = mount(CampaignCard, {
      props: { campaign: { ...campaign('sending'), channel } },
      global: { stubs: { RouterLink: RouterLinkStub } },
    })
    const figures = ['recipients', 'sent', 'delivered', 'read', 'replied', 'failed'].map((name) => card.find(`[data-figure="${name}"]`).text())
    expect(figures).toEqual(shown)
    expect(card.text()).toContain('12 of 30 gone out')
  })
})

describe('the audience preview', () => {
  const preview = (change: Partial<Preview>): Preview => ({
    matched: 12,
    reachable: 9,
    excluded: { no_consent: 2, no_app: 0, do_not_contact: 1, no_address: 0 },
    sample: [],
    ...change,
  })

  it('names only the reasons that leave someone out', () => {
    const shown = mount(AudiencePreview, { props: { preview: preview({}), loading: false, error: null } })
    expect(shown.find('[data-audience-reachable]').text()).toBe('9')
    expect(shown.find('[data-audience-matched]').text()).toBe('of 12 in this audience')
    expect(shown.findAll('[data-excluded]').map((item) => item.attributes('data-excluded'))).toEqual(['no_consent', 'do_not_contact'])
  })

  it('says so when nobody can be reached', () => {
    const shown = mount(AudiencePreview, {
      props: {
        preview: preview({ reachable: 0, matched: 3, excluded: { no_consent: 3, no_app: 0, do_not_contact: 0, no_address: 0 } }),
        loading: false,
        error: null,
      },
    })
    expect(shown.text()).toContain('Nobody in this audience can be reached on this channel.')
    expect(shown.find('[data-audience-sample]').exists()).toBe(false)
  })
})

describe('the audience builder', () => {
  it.each([
    ['Stages', 'stage_keys', ['trial']],
    ['Sources', 'source_keys', ['instagram']],
    ['Courses', 'course_ids', [4, 5]],
    ['Tags', 'tags', ['vip']],
    ['Managers', 'owner_ids', [2]],
    ['Temperature', 'temperatures', ['hot']],
  ] as const)('the %s list fills only its own field', async (label, field, chosen) => {
    const segment = reactive(segmentDraft(null))
    const before = JSON.stringify(segment)
    const builder = mount(SegmentBuilder, {
      props: { modelValue: segment },
      global: { plugins: [[VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
    })
    await flushPromises()
    const list = builder
      .findAllComponents(FormField)
      .find((field) => field.props('label') === label)
      ?.findComponent(MultiSelect)
    if (!list?.exists()) throw new Error(`no ${label} list`)
    list.vm.$emit('update:modelValue', [...chosen])
    expect(segment[field]).toEqual(chosen)
    const others: Partial<SegmentDraft> = { ...JSON.parse(before), [field]: segment[field] }
    expect(JSON.stringify(segment)).toBe(JSON.stringify(others))
  })
})
