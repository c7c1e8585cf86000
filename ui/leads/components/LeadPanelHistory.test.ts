import type { Lead } from '../../api/types'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import panelTexts from '../../texts/leads/panel.en'
import type { PanelActivity, PanelCall, PanelMessage } from './leadPanel'

const wholeEntry = vi.fn()
const wholeMessage = vi.fn()
vi.mock('../../api/engineApi', () => ({
  engineApi: { activities: { get: (id: number) => wholeEntry(id) }, messages: { get: (id: number) => wholeMessage(id) } },
}))
const { default: LeadPanelHistory } = await import('./LeadPanelHistory.vue')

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
  activities?: PanelActivity[]
  messages?: PanelMessage[]
  moreActivities?: boolean
  moreMessages?: boolean
  moreCalls?: boolean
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

const sms: PanelMessage = {
  id: 5,
  channel: 'sms',
  direction: 'out',
  subject: null,
  body: `${'m'.repeat(4000)}…`,
  created_at: '2026-12-01T08:00:00Z',
  user_name: 'Aziz',
  cut: ['body'],
}

async function openTab(wrapper: ReturnType<typeof mountHistory>, label: string): Promise<void> {
  const tab = wrapper.findAll('button').find((button) => button.text().startsWith(label))
  await tab?.trigger('click')
}

describe('the earlier messages and calls', () => {
  it.each([
    ['Messages', 'moreMessages', '[data-show-earlier-messages]', 'earlierMessages'],
    ['Calls', 'moreCalls', '[data-show-earlier-calls]', 'earlierCalls'],
  ] as const)('the %s tab asks for the rows older than those it shows', async (label, more, control, event) => {
    const shut = mountHistory({ messages: [sms], calls: [busyCall] })
    await openTab(shut, label)
    expect(shut.find(control).exists()).toBe(false)

    const wrapper = mountHistory({ messages: [sms], calls: [busyCall], [more]: true })
    await openTab(wrapper, label)
    expect(wrapper.get(control).text()).toBe('Show earlier')
    await wrapper.get(control).trigger('click')
    expect(wrapper.emitted(event)).toEqual([[]])
  })
})

describe('a long text the record gave cut', () => {
  const longNote: PanelActivity = { ...note, id: 8, body: `${'n'.repeat(500)}…`, cut: ['body'] }
  const whole = `${'n'.repeat(1494)}z`

  it.each<[string, string, HistoryProps, typeof wholeEntry, number]>([
    ['a timeline note', 'Timeline', { activities: [longNote] }, wholeEntry, 8],
    ['a message', 'Messages', { messages: [sms] }, wholeMessage, 5],
  ])('%s opens whole in place', async (_name, label, props, read, id) => {
    read.mockResolvedValue({ body: whole })
    const wrapper = mountHistory(props)
    await openTab(wrapper, label)
    await wrapper.get('[data-whole-text-toggle]').trigger('click')
    await flushPromises()
    expect(read).toHaveBeenCalledWith(id)
    expect(wrapper.get('[data-whole-text][data-state="open"] .whole-text__body').text()).toBe(whole)
  })
})
