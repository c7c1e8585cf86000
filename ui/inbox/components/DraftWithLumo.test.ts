import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import panelTexts from '../../texts/leads/panel.en'
import { EngineError } from '../../api/engine'
import type { DraftReply } from '../draft'

const asked: unknown[] = []
let reply: () => Promise<DraftReply> = () => Promise.reject(new Error('no reply set'))
vi.mock('../../api/engineApi', () => ({
  engineApi: { ai: { draft: (args: unknown) => (asked.push(args), reply()) } },
}))
const { default: DraftWithLumo } = await import('./DraftWithLumo.vue')

beforeEach(async () => {
  asked.length = 0
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...panelTexts }))
  await loadLanguage('en')
})

function mountRow(props: { leadId: number | null; channel: 'app' | 'sms' | 'email'; disabled?: boolean }) {
  const queryClient = new QueryClient({ defaultOptions: { mutations: { retry: false } } })
  return mount(DraftWithLumo, { props, global: { plugins: [[VueQueryPlugin, { queryClient }]] } })
}

describe('DraftWithLumo', () => {
  it.each(['app', 'sms', 'email'] as const)('asks for a warm follow-up on %s and hands the draft over', async (channel) => {
    const draft: DraftReply = { subject: channel === 'sms' ? null : 'A quick follow-up', body: 'Hello, Dilnoza.', source: 'local' }
    reply = () => Promise.resolve(draft)
    const row = mountRow({ leadId: 7, channel })
    expect(row.get('[data-composer-draft-button]').text()).toBe('Draft with LumoAI')
    await row.get('[data-composer-draft-button]').trigger('click')
    await flushPromises()
    expect(asked).toEqual([{ lead_id: 7, channel, intent: 'follow_up', tone: 'warm' }])
    expect(row.emitted('drafted')).toEqual([[draft]])
  })

  it('passes a refusal on to the composer', async () => {
    const refusal = new EngineError('not_found', 'That record no longer exists.')
    reply = () => Promise.reject(refusal)
    const row = mountRow({ leadId: 7, channel: 'app' })
    await row.get('[data-composer-draft-button]').trigger('click')
    await flushPromises()
    expect(row.emitted('failed')).toEqual([[refusal]])
    expect(row.emitted('drafted')).toBeUndefined()
  })

  it.each([
    { name: 'without a lead', leadId: null, disabled: false },
    { name: 'on a channel that cannot reach the family', leadId: 7, disabled: true },
  ])('asks nothing $name', async ({ leadId, disabled }) => {
    const row = mountRow({ leadId, channel: 'sms', disabled })
    const button = row.get('[data-composer-draft-button]')
    expect(button.attributes('disabled')).toBeDefined()
    await button.trigger('click')
    await flushPromises()
    expect(asked).toEqual([])
  })
})
