import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import callTexts from '../../texts/calls/en'
import type { Call, CallReviewRecord } from '../types'
import CallReview from './CallReview.vue'

const wholeCall = vi.fn()
vi.mock('../../api/engineApi', () => ({ engineApi: { calls: { get: (id: number) => wholeCall(id) } } }))

beforeEach(async () => {
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...callTexts }))
  await loadLanguage('en')
})

function finishedCall(overrides: Partial<Call> = {}): Call {
  return {
    id: 5,
    lead_id: 3,
    user_id: 2,
    direction: 'out',
    started_at: '2026-12-08T09:00:00Z',
    ended_at: '2026-12-08T09:04:07Z',
    duration_sec: 247,
    outcome: 'interested',
    script_id: 1,
    steps_done: ['s1', 's2', 's3'],
    steps_total: 6,
    notes: '',
    transcript: [
      { at: 0, who: 'agent', text: 'Good afternoon!' },
      { at: 5, who: 'client', text: 'Hello.' },
    ],
    ai: null,
    lead_name: 'Madina Yusupova',
    lead_phone: '+998901112233',
    user_name: 'Shahlo Nurmatova',
    script_name: 'First call',
    ...overrides,
  }
}

function review(overrides: Partial<CallReviewRecord> = {}): CallReviewRecord {
  return {
    score: 72,
    grade: 'B',
    summary: 'A warm first call.',
    sentiment: 'positive',
    talk_ratio: 0.5,
    rubric: [],
    highlights: [],
    improvements: [],
    ...overrides,
  }
}

function show(call: Call, hideTranscript = false) {
  const pinia = createPinia()
  setActivePinia(pinia)
  return mount(CallReview, {
    props: { call, hideTranscript },
    global: { plugins: [pinia, [VueQueryPlugin, { queryClient: new QueryClient() }]] },
  })
}

describe('the call review', () => {
  it('shows no grade for a call that reached nobody, and says why', () => {
    const wrapper = show(finishedCall({ outcome: 'no_answer' }))
    expect(wrapper.find('[data-grade-badge]').exists()).toBe(false)
    expect(wrapper.find('[data-no-review]').text()).toBe('LumoAI reviews calls that reached a person. This one did not.')
    expect(wrapper.text()).toContain('No answer')
  })

  it('heads a reviewed call with its grade, mood, length and script coverage', () => {
    const text = show(finishedCall({ ai: review() }))
      .find('.call-review__head')
      .text()
    expect(text).toContain('B')
    expect(text).toContain('72')
    expect(text).toContain('Positive mood')
    expect(text).toContain('4:07')
    expect(text).toContain('First call · 3 of 6 steps')
  })

  it.each([
    [0.7, '70', '30', 'The agent talked over the family', 'danger'],
    [0.25, '25', '75', 'The family did nearly all the talking', 'warning'],
    [0.45, '45', '55', 'A good balance', 'success'],
  ])('with a talk ratio of %f shows the agent at %s %% and the family at %s %%', (ratio, agent, family, verdict, tone) => {
    const talk = show(finishedCall({ ai: review({ talk_ratio: ratio }) })).find('[data-talk]')
    expect(talk.find('[data-talk-agent]').text()).toBe(`Agent ${agent}%`)
    expect(talk.find('[data-talk-family]').text()).toBe(`Family ${family}%`)
    expect(talk.text()).toContain(verdict)
    expect(talk.attributes('data-tone')).toBe(tone)
  })

  it('colours each rubric item by its score', () => {
    const rubric = [
      { key: 'greeting', label: 'Greeting', score: 6, comment: '' },
      { key: 'discovery', label: 'Discovery', score: 8, comment: 'Asked about the level.' },
      { key: 'value', label: 'Value before price', score: 3, comment: '' },
    ]
    const items = show(finishedCall({ ai: review({ rubric }) })).findAll('[data-rubric-item]')
    expect(items.map((item) => item.attributes('data-tone'))).toEqual(['primary', 'success', 'danger'])
    expect(items[1]?.text()).toContain('8/10')
    expect(items[1]?.text()).toContain('Asked about the level.')
  })

  it.each([
    [{}, 'Reviewed by LumoAI on this computer'],
    [{ source: 'local' }, 'Reviewed by LumoAI on this computer'],
    [{ source: 'centre' }, 'Reviewed by LumoAI at the centre'],
    [{ source: 'centre', graded_from: 'recording' }, "Reviewed by LumoAI at the centre · Marked from the call's recording"],
  ])('says who wrote the review (%j)', (members, line) => {
    const source = show(finishedCall({ ai: review(members) })).find('[data-review-source]')
    expect(source.text()).toBe(line)
  })

  it('shows the next step, the highlights and the improvements of the review', () => {
    const wrapper = show(
      finishedCall({ ai: review({ highlights: ['Named the price last.'], improvements: ['Offer the trial.'], next_step: 'Call back on Friday.' }) }),
    )
    expect(wrapper.text()).toContain('What went well')
    expect(wrapper.text()).toContain('Named the price last.')
    expect(wrapper.text()).toContain('What to do better')
    expect(wrapper.text()).toContain('Offer the trial.')
    expect(wrapper.text()).toContain('Call back on Friday.')
  })

  it('shows the conversation and the notes, unless the conversation is left out', () => {
    const call = finishedCall({ notes: 'Level A2' })
    const full = show(call)
    expect(full.find('[data-review-conversation]').exists()).toBe(true)
    expect(full.findAll('[data-transcript-line]')).toHaveLength(2)
    expect(full.find('[data-review-notes]').text()).toContain('Level A2')
    expect(show(call, true).find('[data-review-conversation]').exists()).toBe(false)
    expect(
      show(finishedCall({ transcript: [] }))
        .find('[data-review-conversation]')
        .exists(),
    ).toBe(false)
  })

  it('opens the notes the history gave cut whole in place, read from the call itself', async () => {
    const whole = `${'Asked about the evening group. '.repeat(60)}Calls back on Friday.`
    wholeCall.mockResolvedValue(finishedCall({ notes: whole }))
    const wrapper = show(finishedCall({ notes: `${whole.slice(0, 200)}…`, cut: ['notes'] }))
    const notes = wrapper.get('[data-review-notes]')
    const toggle = notes.get('[data-whole-text-toggle]')
    expect(toggle.text()).toBe('Show all')
    await toggle.trigger('click')
    await flushPromises()
    expect(wholeCall).toHaveBeenCalledWith(5)
    expect(notes.get('.whole-text__body').text()).toBe(whole)
  })

  it.each([
    ['notes given whole', { notes: 'Level A2', cut: [] }],
    ['only the centre’s transcript cut', { notes: 'Level A2', cut: ['server_transcript'] }],
  ])('offers nothing more for %s', (_name, members) => {
    const notes = show(finishedCall(members)).get('[data-review-notes]')
    expect(notes.find('[data-whole-text-toggle]').exists()).toBe(false)
    expect(notes.get('.whole-text__body').text()).toBe('Level A2')
  })
})
