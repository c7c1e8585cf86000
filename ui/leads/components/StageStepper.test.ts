import { beforeEach, describe, expect, it, vi } from 'vitest'
import { stageFixture } from '../../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import type { Stage } from '../../api/types'
import type { ConfirmAnswer, ConfirmRequest } from '../../common/confirm'
import panelTexts from '../../texts/leads/panel.en'

const answers: (ConfirmAnswer | null)[] = []
const asked: ConfirmRequest[] = []
vi.mock('../../common/confirm', () => ({
  confirm: (request: ConfirmRequest) => {
    asked.push(request)
    return Promise.resolve(answers.shift() ?? null)
  },
}))

const { default: StageStepper } = await import('./StageStepper.vue')

const stage = (id: number, key: string, kind: string, name = key): Stage => stageFixture(id, key, kind, { name })
const stages = [
  stage(1, 'new', 'open', 'New'),
  stage(2, 'contacted', 'open', 'Contacted'),
  stage(3, 'enrolled', 'won', 'Enrolled'),
  stage(4, 'lost', 'lost', 'Lost'),
]

beforeEach(async () => {
  answers.length = 0
  asked.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve(panelTexts))
  await loadLanguage('en')
})

function mountStepper(busy = false) {
  return mount(StageStepper, { props: { stages, currentKey: 'new', leadName: 'Madina Yusupova', busy } })
}

async function pick(wrapper: ReturnType<typeof mountStepper>, key: string) {
  await wrapper.get(`[data-stage="${key}"]`).trigger('click')
  await flushPromises()
}

describe('StageStepper', () => {
  it('draws the open stages as steps and the won and lost ones as ends', () => {
    const wrapper = mountStepper()
    expect(wrapper.findAll('.stepper__step').map((step) => [step.text(), step.attributes('data-state')])).toEqual([
      ['New', 'current'],
      ['Contacted', 'ahead'],
    ])
    expect(wrapper.findAll('.stepper__end').map((end) => end.text())).toEqual(['Enrolled', 'Lost'])
  })

  it.each([
    ['the own stage sends nothing and asks nothing', 'new', [], undefined, 0],
    ['an open stage moves at once', 'contacted', [], { stageKey: 'contacted', lostReason: null }, 0],
    ['a lost stage cancelled sends nothing', 'lost', [null], undefined, 1],
    ['a lost stage with a chip sends the chip', 'lost', [{ reason: 'Too expensive' }], { stageKey: 'lost', lostReason: 'Too expensive' }, 1],
    [
      'a chip and a detail are sent joined',
      'lost',
      [{ reason: 'Too expensive: twice the price of the school' }],
      { stageKey: 'lost', lostReason: 'Too expensive: twice the price of the school' },
      1,
    ],
    ['a won stage confirmed moves without a reason', 'enrolled', [{ reason: '' }], { stageKey: 'enrolled', lostReason: null }, 1],
    ['a won stage cancelled sends nothing', 'enrolled', [null], undefined, 1],
  ])('%s', async (_name, key, given, expected, askedCount) => {
    answers.push(...(given as (ConfirmAnswer | null)[]))
    const wrapper = mountStepper()
    await pick(wrapper, key)
    expect(wrapper.emitted('move')?.[0]?.[0]).toEqual(expected)
    expect(asked).toHaveLength(askedCount)
  })

  it('asks the lost reason with the required chips, and the won question in its own words', async () => {
    const wrapper = mountStepper()
    await pick(wrapper, 'lost')
    await pick(wrapper, 'enrolled')
    expect(asked[0]).toMatchObject({
      title: 'Mark Madina Yusupova as lost?',
      confirmLabel: 'Mark as lost',
      reason: 'required',
      reasonLabel: 'Why was the lead lost',
      reasonOther: 'Another reason',
    })
    // Each chip answers its key, the English text, whatever language labels it.
    expect(asked[0]?.reasonChips).toEqual(
      ['Too expensive', 'Chose another centre', 'Schedule does not fit', 'Too far from home', 'No answer', 'Changed their mind'].map((text) => ({
        value: text,
        label: text,
      })),
    )
    expect(asked[1]).toMatchObject({ title: 'Mark Madina Yusupova as enrolled?', confirmLabel: 'Mark as enrolled' })
    expect(asked[1]?.reason).toBeUndefined()
  })

  it('is shut while a move is under way', async () => {
    const wrapper = mountStepper(true)
    expect(wrapper.get('[data-stage="contacted"]').attributes('disabled')).toBeDefined()
    await pick(wrapper, 'contacted')
    expect(wrapper.emitted('move')).toBeUndefined()
  })
})
