import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import panelTexts from '../../texts/leads/panel.en'
import LeadPanelAdvice from './LeadPanelAdvice.vue'
import type { LeadBrief } from './leadPanel'

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...panelTexts }))
  await loadLanguage('en')
})

const brief = (kind: string, templateId: number | null = null): LeadBrief => ({
  summary: 'Dilnoza is asking about IELTS for Amir. In Trial lesson for 2 days; nobody has been in touch yet.',
  reasons: [
    { label: 'Has the Corvantis app', impact: 6 },
    { label: 'No contact for 14 days', impact: -22 },
  ],
  next_best_action: { label: 'Send the trial reminder', detail: 'A reminder the day before.', kind, template_id: templateId },
  best_time: 'Weekends 10:00–12:00',
  risk: 'high',
})

describe('LeadPanelAdvice', () => {
  it.each([
    { kind: 'call', templateId: null, button: 'Call now', emitted: ['call', []] },
    { kind: 'task', templateId: null, button: 'Add follow-up', emitted: ['task', []] },
    { kind: 'sms', templateId: 12, button: 'Write the message', emitted: ['write', ['sms', 12]] },
    { kind: 'app', templateId: null, button: 'Write the message', emitted: ['write', ['app', null]] },
    { kind: 'fax', templateId: null, button: 'Call now', emitted: ['call', []] },
  ])('the next best action of kind $kind is a button that does it', async ({ kind, templateId, button, emitted }) => {
    const panel = mount(LeadPanelAdvice, { props: { brief: brief(kind, templateId) } })
    const action = panel.get('[data-advice-action]')
    expect(action.text()).toBe(button)
    await action.trigger('click')
    const [event, args] = emitted as [string, unknown[]]
    expect(panel.emitted(event)).toEqual([args])
  })

  it('shows the summary, the signed reasons, the best time and the risk', () => {
    const text = mount(LeadPanelAdvice, { props: { brief: brief('call') } }).text()
    expect(text).toContain('Dilnoza is asking about IELTS for Amir.')
    expect(text).toContain('+6 Has the Corvantis app')
    expect(text).toContain('−22 No contact for 14 days')
    expect(text).toContain('Best time to reach them: Weekends 10:00–12:00')
    expect(text).toContain('At risk')
  })
})
