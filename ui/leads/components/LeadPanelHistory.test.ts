import type { Lead } from '../../api/types'
import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import panelTexts from '../../texts/leads/panel.en'
import LeadPanelHistory from './LeadPanelHistory.vue'
import type { PanelActivity, PanelCall } from './leadPanel'

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...panelTexts }))
  await loadLanguage('en')
})

const note: PanelActivity = {
  id: 3,
  kind: 'note',
  title: 'Note',
  body: 'Called back',
  user_name: 'Aziz',
  created_at: '2026-12-01T09:00:00Z',
}

const busyCall: PanelCall = {
  id: 4,
  outcome: 'busy',
  started_at: '2026-12-01T10:00:00Z',
  duration_sec: 0,
  user_name: 'Aziz',
  script_name: null,
  steps_done: [],
  steps_total: 0,
  notes: '',
  transcript: [],
  ai: null,
}

interface HistoryProps {
  moreActivities?: boolean
  loadingEarlier?: boolean
  activitiesTotal?: number
  messagesTotal?: number
  callsTotal?: number
  calls?: PanelCall[]
}

function mountHistory(props: HistoryProps) {
  return mount(LeadPanelHistory, {
    props: { lead: { id: 9, unread: 0, full_name: 'Aziza' } as Lead, activities: [note], messages: [], calls: [], ...props },
  })
}

describe('the timeline’s earlier entries', () => {
  it.each([
    ['no control when the timeline ends here', false, false],
    ['the control when the lead holds older entries', true, true],
  ])('%s', (_name, moreActivities, shown) => {
    expect(mountHistory({ moreActivities }).find('[data-show-earlier]').exists()).toBe(shown)
  })

  it('asks for the earlier entries, and shows that they are on their way', async () => {
    const wrapper = mountHistory({ moreActivities: true })
    const control = wrapper.get('[data-show-earlier]')
    expect(control.text()).toBe('Show earlier')
    await control.trigger('click')
    expect(wrapper.emitted('earlier')).toEqual([[]])
    await wrapper.setProps({ loadingEarlier: true })
    expect(wrapper.get('[data-show-earlier]').attributes('aria-busy')).toBe('true')
  })
})

describe('the history’s tabs', () => {
  const counts = (props: HistoryProps) =>
    mountHistory(props)
      .findAll('.ui-segment__count')
      .map((count) => count.text())

  it.each([
    [
      'count what the lead holds, not the page given',
      { activitiesTotal: 60, messagesTotal: 73, callsTotal: 64, calls: [busyCall] },
      ['60', '73', '64'],
    ],
    ['stay within the badge', { activitiesTotal: 450, messagesTotal: 5000, callsTotal: 2000 }, ['99+', '99+', '99+']],
    ['count what was given when the totals are missing', { calls: [busyCall] }, ['1', '0', '1']],
  ])('%s', (_name, totals, shown) => {
    expect(counts(totals)).toEqual(shown)
  })
})
