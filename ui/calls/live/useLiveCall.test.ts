import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import callTexts from '../../texts/calls/en'
import { EngineError } from '../../api/engine'
import { callFixture } from '../../api/leadFixture'
import { resetToasts, toasts } from '../../common/toast'
import { threeStepScript } from './scriptFixture'

const sent: { op: string; args: unknown }[] = []
const replies: Record<string, (args: unknown) => Promise<unknown>> = {}
function engine(op: string, args: unknown): Promise<unknown> {
  sent.push({ op, args })
  const reply = replies[op]
  return reply ? reply(args) : Promise.resolve(null)
}
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    scripts: { forLead: (leadId: number, scriptId?: number) => engine('scripts.for_lead', { leadId, scriptId }) },
    calls: {
      start: (leadId: number, scriptId?: number) => engine('calls.start', { leadId, scriptId }),
      say: (id: number, stepId: string) => engine('calls.say', { id, stepId }),
      objection: (id: number, objectionId: string) => engine('calls.objection', { id, objectionId }),
      finish: (id: number, result: unknown) => engine('calls.finish', { id, result }),
      cancel: (id: number) => engine('calls.cancel', { id }),
    },
  },
}))
const { useLiveCall } = await import('./useLiveCall')

const SCRIPT = threeStepScript('Value first')
const OPEN_CALL = callFixture(40, { started_at: '2026-12-08T09:00:00Z' })
const STAGES = [
  { key: 'new', position: 1 },
  { key: 'trial', position: 3 },
  { key: 'enrolled', position: 5 },
]

let scope = effectScope()
beforeEach(async () => {
  sent.length = 0
  for (const key of Object.keys(replies)) delete replies[key]
  replies['scripts.for_lead'] = () => Promise.resolve(SCRIPT)
  replies['calls.start'] = () => Promise.resolve(OPEN_CALL)
  resetToasts()
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...callTexts }))
  await loadLanguage('en')
  scope = effectScope()
})
afterEach(() => scope.stop())

async function started(stageKey = 'new') {
  const live = scope.run(() => useLiveCall({ leadId: () => 9, stages: () => STAGES, leadStageKey: () => stageKey }))
  if (!live) throw new Error('no live call')
  await live.session.start(null, true)
  return live
}
const ops = () => sent.map((entry) => entry.op)

describe('the live call', () => {
  it('sends one say for two quick presses, and only moves on from a covered step', async () => {
    let answer: (value: unknown) => void = () => undefined
    replies['calls.say'] = () => new Promise((resolve) => (answer = resolve))
    const live = await started()
    void live.progress.say()
    void live.progress.say()
    answer({ steps_done: ['s1'], client_line: null, hint: null })
    await flushPromises()
    expect(ops().filter((op) => op === 'calls.say')).toHaveLength(1)
    expect(live.progress.covered.value).toEqual(['s1'])
    expect(live.progress.index.value).toBe(1)

    live.progress.back()
    await live.progress.say()
    expect(ops().filter((op) => op === 'calls.say')).toHaveLength(1)
    expect(live.progress.index.value).toBe(1)
  })

  it('shows the family typing for a second before its line, then the hint', async () => {
    const live = await started()
    vi.useFakeTimers()
    replies['calls.say'] = () =>
      Promise.resolve({ steps_done: ['s1'], client_line: { at: 6, who: 'client', text: 'Yes, hello.' }, hint: 'Ask the age' })
    try {
      const saying = live.progress.say()
      await vi.advanceTimersByTimeAsync(0)
      await saying
      expect(live.conversation.listening.value).toBe(true)
      expect(live.conversation.lines.value.map((line) => line.text)).toEqual(['Line s1'])
      await vi.advanceTimersByTimeAsync(1_000)
      expect(live.conversation.listening.value).toBe(false)
      expect(live.conversation.lines.value.map((line) => line.text)).toEqual(['Line s1', 'Yes, hello.'])
      expect(live.conversation.hint.value).toBe('Ask the age')
    } finally {
      vi.useRealTimers()
    }
  })

  it('keeps the conversation on the call clock when the engine stamps lines ahead of it', async () => {
    vi.useFakeTimers({ now: Date.parse('2026-12-08T09:00:05Z') })
    try {
      const live = await started()
      // The engine stamps the family's answer a few seconds ahead of the wall clock.
      replies['calls.say'] = () => Promise.resolve({ steps_done: ['s1'], client_line: { at: 12, who: 'client', text: 'Hello.' }, hint: null })
      await live.progress.say()
      await vi.advanceTimersByTimeAsync(2_000)
      replies['calls.say'] = () => Promise.resolve({ steps_done: ['s1', 's2'], client_line: null, hint: null })
      await live.progress.say()
      replies['calls.objection'] = () => Promise.resolve({ steps_done: [], client_line: { at: 14, who: 'client', text: 'Too dear' }, hint: null })
      live.progress.toggleObjection('o1')
      await live.progress.useObjection()
      await vi.advanceTimersByTimeAsync(0)
      // Each line takes the call clock's time as it shows, never the engine's stamp ahead of it.
      expect(live.conversation.lines.value.map((line) => [line.who, line.at])).toEqual([
        ['agent', 5],
        ['client', 6],
        ['agent', 7],
        ['client', 7],
        ['agent', 7],
      ])
    } finally {
      vi.useRealTimers()
    }
  })

  it('moves past the last step once every later step is covered', async () => {
    replies['calls.say'] = () => Promise.resolve({ steps_done: ['s2', 's3', 's1'], client_line: null, hint: null })
    const live = await started()
    live.progress.covered.value = ['s2', 's3']
    await live.progress.say()
    expect(live.progress.index.value).toBe(3)
    expect(live.progress.currentStep.value).toBeNull()
    expect(live.progress.uncovered.value).toEqual([])
  })

  it('starts without a script when the workspace has none', async () => {
    replies['scripts.for_lead'] = () =>
      Promise.reject(new EngineError('not_found', 'There are no call scripts yet. Write one under Templates & scripts.'))
    const live = await started()
    expect(live.session.noScript.value).toBe(true)
    expect(live.session.startError.value).toBeNull()
    expect(sent.find((entry) => entry.op === 'calls.start')?.args).toEqual({ leadId: 9, scriptId: undefined })
  })

  it('shows the engine message when the call cannot start', async () => {
    replies['calls.start'] = () => Promise.reject(new EngineError('invalid', 'This family asked not to be contacted.'))
    const live = await started()
    expect(live.session.startError.value).toBe('This family asked not to be contacted.')
    expect(live.session.call.value).toBeNull()
  })

  it('logs an objection with the family first and the answer after it, neither ahead of the clock', async () => {
    replies['calls.objection'] = () => Promise.resolve({ steps_done: [], client_line: null, hint: null })
    const live = await started()
    live.progress.toggleObjection('o1')
    await live.progress.useObjection()
    await flushPromises()
    expect(live.conversation.lines.value.map((line) => [line.who, line.text])).toEqual([
      ['client', 'It is expensive'],
      ['agent', 'It pays off.'],
    ])
    const [family, answer] = live.conversation.lines.value.map((line) => line.at)
    expect(answer).toBeGreaterThanOrEqual(family ?? Infinity)
    expect(answer).toBeLessThanOrEqual(live.session.seconds.value)
    expect(live.conversation.hint.value).toBe('Value first')
    expect(live.progress.usedObjections.value).toEqual(['o1'])
    expect(live.progress.openObjection.value).toBeNull()
  })

  it('suggests the stage and the call-back for each outcome', async () => {
    const live = await started('trial')
    live.ending.chooseOutcome('enrolled')
    expect(live.ending.moveTo.value).toBe('enrolled')
    live.ending.moveTo.value = 'trial'
    live.ending.chooseOutcome('interested')
    expect(live.ending.moveTo.value).toBeNull()

    live.ending.chooseOutcome('callback')
    const preset = Date.parse(live.ending.callbackAt.value ?? '')
    expect(Math.abs(preset - (Date.now() + 2 * 3_600_000))).toBeLessThan(5_000)
    live.ending.chooseOutcome('busy')
    expect(live.ending.callbackAt.value).toBeNull()
  })

  it('refuses a call-back without a time, and keeps the call open when finishing fails', async () => {
    const live = await started()
    live.ending.chooseOutcome('callback')
    live.ending.callbackAt.value = null
    expect(await live.ending.finish()).toBeNull()
    expect(toasts.at(-1)).toMatchObject({ tone: 'warning', title: 'Choose when to call back.' })
    expect(ops()).not.toContain('calls.finish')

    replies['calls.finish'] = () => Promise.reject(new EngineError('conflict', 'This call has already ended.'))
    live.ending.chooseOutcome('busy')
    expect(await live.ending.finish()).toBeNull()
    expect(toasts.at(-1)).toMatchObject({ tone: 'error', title: 'This call has already ended.' })
    expect(live.session.live.value).toBe(true)
    expect(sent.at(-1)?.args).toMatchObject({ id: 40, result: { outcome: 'busy', callback_at: null, stage_key: null } })
  })

  it('switches script without asking before anything is said, asks after, and keeps the clock', async () => {
    const live = await started()
    const ask = vi.fn(() => Promise.resolve(false))
    await live.session.switchScript(2, ask)
    expect(ask).not.toHaveBeenCalled()
    expect(sent.filter((entry) => entry.op === 'scripts.for_lead').at(-1)?.args).toEqual({ leadId: 9, scriptId: 2 })

    live.progress.covered.value = ['s1']
    const before = sent.length
    await live.session.switchScript(3, ask)
    expect(ask).toHaveBeenCalledOnce()
    expect(sent).toHaveLength(before)

    // A new start later than the first must not reset the clock.
    const seconds = live.session.seconds.value
    replies['calls.start'] = () => Promise.resolve({ ...OPEN_CALL, started_at: new Date(Date.now() + 60_000).toISOString() })
    await live.session.switchScript(3, () => Promise.resolve(true))
    expect(live.progress.covered.value).toEqual([])
    expect(live.session.seconds.value).toBeGreaterThanOrEqual(seconds)
  })

  it('cancels the call when discarded, even when the engine fails', async () => {
    replies['calls.cancel'] = () => Promise.reject(new Error('away'))
    const live = await started()
    await live.session.discard()
    expect(sent.at(-1)).toEqual({ op: 'calls.cancel', args: { id: 40 } })
    expect(live.session.live.value).toBe(false)
  })
})
