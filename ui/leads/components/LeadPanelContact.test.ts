import type { Lead } from '../../api/types'
import { leadFixture } from '../../api/leadFixture'
import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import panelTexts from '../../texts/leads/panel.en'
import commonTexts from '../../texts/common/en'
import LeadPanelContact from './LeadPanelContact.vue'

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...panelTexts }))
  await loadLanguage('en')
})

const reachable = leadFixture(7, {
  full_name: 'Madina Yusupova',
  phone: '+998901234567',
  email: 'madina@example.com',
  app_installed: true,
  consent_sms: true,
  consent_email: true,
  do_not_contact: false,
  course_name: null,
  source_name: null,
  owner_name: null,
  language: 'uz',
  value: 0,
  created_at: '2026-12-01T09:00:00Z',
})

function shownReasons(lead: Lead) {
  const wrapper = mount(LeadPanelContact, { props: { lead } })
  return Object.fromEntries(
    ['call', 'app', 'sms', 'email'].map((action) => {
      const button = wrapper.get(`[data-contact="${action}"]`)
      return [action, button.attributes('disabled') !== undefined ? (button.attributes('data-reason') ?? '?') : null]
    }),
  )
}

describe('the action row', () => {
  const dnc = 'This family asked not to be contacted.'
  const noPhone = 'There is no phone number for this lead.'
  it.each<[string, Partial<Lead>, Record<string, string | null>]>([
    ['every way open', {}, { call: null, app: null, sms: null, email: null }],
    [
      'do not contact shuts every button whatever the phone, app and consents',
      { do_not_contact: true },
      { call: dnc, app: dnc, sms: dnc, email: dnc },
    ],
    ['no phone: neither call nor SMS', { phone: '' }, { call: noPhone, app: null, sms: noPhone, email: null }],
    [
      'a phone without SMS consent is called but not texted',
      { consent_sms: false },
      { call: null, app: null, sms: 'The family did not agree to receive SMS.', email: null },
    ],
    ['no app yet', { app_installed: false }, { call: null, app: 'The family has not installed the Corvantis app yet.', sms: null, email: null }],
    [
      'no address before no consent',
      { email: null, consent_email: false },
      { call: null, app: null, sms: null, email: 'There is no e-mail address for this lead.' },
    ],
    [
      'an address without consent',
      { consent_email: false },
      { call: null, app: null, sms: null, email: 'The family did not agree to receive e-mail.' },
    ],
  ])('%s', (_name, change, expected) => {
    expect(shownReasons({ ...reachable, ...change })).toEqual(expected)
  })

  it('calls and writes through the open buttons', async () => {
    const wrapper = mount(LeadPanelContact, { props: { lead: { ...reachable, consent_sms: false } } })
    await wrapper.get('[data-contact="call"]').trigger('click')
    await wrapper.get('[data-contact="email"]').trigger('click')
    await wrapper.get('[data-contact="sms"]').trigger('click')
    expect(wrapper.emitted('call')).toHaveLength(1)
    expect(wrapper.emitted('write')).toEqual([['email']])
  })

  it('shows the missing facts as a dash and an unowned lead as unassigned', () => {
    const text = mount(LeadPanelContact, { props: { lead: { ...reachable, phone: '' } } }).text()
    expect(text).toContain('No phone number')
    expect(text).toContain('Unassigned')
    expect(text).toContain('—')
  })
})
