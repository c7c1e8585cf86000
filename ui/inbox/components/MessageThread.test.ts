import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import inbox from '../../texts/inbox/en'
import type { Conversation, InboxMessage, MessageStatus } from '../types'

let thread: InboxMessage[] = []
vi.mock('../../api/engineApi', () => ({
  engineApi: { messages: { thread: () => Promise.resolve(thread) } },
}))
vi.mock('../../api/actions', () => ({ useOpenLead: () => () => Promise.resolve(), openComposer: () => undefined }))
const { default: MessageThread } = await import('./MessageThread.vue')

function message(id: number, direction: 'in' | 'out', status: MessageStatus, error: string | null = null): InboxMessage {
  return {
    id,
    lead_id: 7,
    lead_name: 'Malika Yusupova',
    user_id: 1,
    user_name: 'Admin',
    channel: 'sms',
    direction,
    subject: null,
    body: `Message ${id}`,
    status,
    error,
    template_id: null,
    automation_id: null,
    campaign_id: null,
    created_at: '2026-12-14T10:00:00Z',
    send_at: null,
    sent_at: null,
    delivered_at: null,
    read_at: null,
  }
}

const conversation = {
  lead_id: 7,
  lead_name: 'Malika Yusupova',
  lead_phone: '+998901234567',
  stage_name: 'New',
  stage_color: null,
  owner_id: 1,
  owner_name: 'Admin',
  app_installed: false,
  unread: 0,
  channels: ['sms'],
  last: message(1, 'out', 'sent'),
} satisfies Conversation

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...inbox }))
  await loadLanguage('en')
})

async function mountThread() {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } })
  const view = mount(MessageThread, { props: { conversation }, global: { plugins: [[VueQueryPlugin, { queryClient }]] } })
  await flushPromises()
  return view
}

describe('MessageThread', () => {
  it('shows each sent message with the status the centre reported, and the failure beneath it', async () => {
    thread = [
      message(1, 'out', 'sending'),
      message(2, 'out', 'delivered'),
      message(3, 'out', 'unknown'),
      message(4, 'out', 'failed', 'This family asked not to be contacted.'),
      message(5, 'in', 'received'),
    ]
    const view = await mountThread()
    const pills = view.findAll('[data-message-status]')
    expect(pills.map((pill) => [pill.attributes('data-message-status'), pill.text(), pill.classes('ui-tone-warning')])).toEqual([
      ['sending', 'Sending', false],
      ['delivered', 'Delivered', false],
      ['unknown', 'Not confirmed', true],
      ['failed', 'Not delivered', false],
    ])
    expect(view.get('[data-message="4"] .inbox-thread__error').text()).toBe('This family asked not to be contacted.')
    expect(view.find('[data-message="5"] [data-message-status]').exists()).toBe(false)
  })
})
