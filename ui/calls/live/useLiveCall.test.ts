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
      start: (leadId: number, scriptId?: number, beside?: { replaces?: number; takeOver?: boolean }) =>
        engine('calls.start', { leadId, scriptId, replaces: beside?.replaces, takeOver: beside?.takeOver || undefined }),
      get: (id: number) => engine('calls.get', { id }),
      say: (id: number, stepId: string) => engine('calls.say', { id, stepId }),
      objection: (id: number, objectionId: string) => engine('calls.objection', { id, objectionId }),
      finish: (id: number, result: unknown) => engine('calls.finish', { id, result }),
      cancel: (id: number) => engine('calls.cancel', { id }),
      cancelWhileLeaving: (id: number) => void engine('calls.cancel while leaving', { id }),
    },
  },
}))
const { useLiveCall } = await import('./useLiveCall')
const { LEFT_CALL_KEY } = await import('./leftCall')
const { CALL_KEPT_EVERY_MS } = await import('./useCallKept')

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
  window.localStorage.clear()
})
afterEach(() => scope.stop())

async function started(stageKey = 'new') {
  const live = scope.run(() => useLiveCall({ leadId: () => 9, stages: () => STAGES, leadStageKey: () => stageKey }))
  if (!live) throw new Error('no live call')
  await live.session.start(null, true)
  return live
}
const ops = () => sent.map((entry) => entry.op)
const starts = () => sent.filter((entry) => entry.op === 'calls.start').map((entry) => entry.args)
const refusedBeside = () => Promise.reject(new EngineError('conflict', 'A call with Dilnoza is still open in another window. Finish it there first.'))
const gone = () => Promise.reject(new EngineError('not_found', 'That record no longer exists.'))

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

  it.each<[string, EngineError, boolean]>([
    [
      'a call open in another window offers to end it',
      new EngineError('conflict', 'A call with Dilnoza is still open in another window. Finish it there first.'),
      true,
    ],
    ['any other refusal offers nothing more', new EngineError('invalid', 'This family asked not to be contacted.'), false],
  ])('names why a start is refused: %s', async (_name, refusal, offered) => {
    replies['calls.start'] = () => Promise.reject(refusal)
    const live = await started()
    expect(live.session.startError.value).toBe(refusal.message)
    expect(live.session.openElsewhere.value).toBe(offered)
    expect(live.session.call.value).toBeNull()
  })

  it('ends the other window’s call only when asked, then starts here with the same script', async () => {
    replies['calls.start'] = refusedBeside
    const live = scope.run(() => useLiveCall({ leadId: () => 9, stages: () => STAGES, leadStageKey: () => 'new' }))
    if (!live) throw new Error('no live call')
    await live.session.start(7, true)
    expect(starts()).toEqual([{ leadId: 9, scriptId: SCRIPT.id }])
    replies['calls.start'] = () => Promise.resolve(OPEN_CALL)
    await live.session.takeOver()
    expect(sent.filter((entry) => entry.op === 'scripts.for_lead').at(-1)?.args).toEqual({ leadId: 9, scriptId: 7 })
    expect(starts().at(-1)).toEqual({ leadId: 9, scriptId: SCRIPT.id, takeOver: true })
    expect(live.session.startError.value).toBeNull()
    expect(live.session.openElsewhere.value).toBe(false)
    expect(live.session.live.value).toBe(true)
  })

  it('gives way only to its own call when it switches script', async () => {
    const live = await started()
    expect(starts().at(-1)).toEqual({ leadId: 9, scriptId: SCRIPT.id })
    await live.session.switchScript(2, () => Promise.resolve(true))
    expect(starts().at(-1)).toEqual({ leadId: 9, scriptId: SCRIPT.id, replaces: OPEN_CALL.id })
  })

  it('gives its call back when the page goes away, and the next page starts in its place', async () => {
    const before = await started()
    before.session.giveBack()
    expect(sent.at(-1)).toEqual({ op: 'calls.cancel while leaving', args: { id: OPEN_CALL.id } })
    scope.stop()
    scope = effectScope()
    await started()
    expect(starts().at(-1)).toEqual({ leadId: 9, scriptId: SCRIPT.id, replaces: OPEN_CALL.id })
    // The left call is taken once: the page after that starts as any other.
    scope.stop()
    scope = effectScope()
    await started()
    expect(starts().at(-1)).toEqual({ leadId: 9, scriptId: SCRIPT.id })
  })

  it('gives nothing back from a page whose call has ended', async () => {
    const live = await started()
    replies['calls.finish'] = () => Promise.resolve({ ...OPEN_CALL, outcome: 'busy', duration_sec: 4 })
    live.ending.chooseOutcome('busy')
    await live.ending.finish()
    live.session.giveBack()
    expect(ops()).not.toContain('calls.cancel while leaving')
    expect(window.localStorage.getItem(LEFT_CALL_KEY)).toBeNull()
  })

  it.each<[string, (live: Awaited<ReturnType<typeof started>>) => Promise<unknown>]>([
    ['saying a step', (live) => live.progress.say()],
    [
      'using an objection',
      (live) => {
        live.progress.toggleObjection('o1')
        return live.progress.useObjection()
      },
    ],
    ['ending the call', (live) => live.ending.finish()],
  ])('tells the window its call was ended elsewhere when %s finds it gone, and keeps what was typed', async (_name, press) => {
    replies['calls.say'] = gone
    replies['calls.objection'] = gone
    replies['calls.finish'] = gone
    const live = await started()
    live.ending.notes.value = 'Wants the evening group'
    live.ending.chooseOutcome('interested')
    await press(live)
    expect(live.session.gone.value).toBe(true)
    expect(live.session.ended.value).toBe(true)
    expect(live.session.live.value).toBe(false)
    expect(toasts).toEqual([])
    expect([live.ending.notes.value, live.ending.outcome.value]).toEqual(['Wants the evening group', 'interested'])
    // Nothing more is sent to the call that is gone.
    const before = sent.length
    await live.progress.say()
    await live.ending.finish()
    live.session.giveBack()
    expect(sent).toHaveLength(before)
  })

  describe('reading its call while it is live', () => {
    beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] }))
    afterEach(() => vi.useRealTimers())

    it.each<[string, () => Promise<unknown>, boolean]>([
      ['the call is gone', gone, true],
      ['the call was ended elsewhere', () => Promise.resolve({ ...OPEN_CALL, outcome: 'busy' }), true],
      ['the call is still open', () => Promise.resolve(OPEN_CALL), false],
      ['the engine cannot be reached', () => Promise.reject(new EngineError('core_offline', 'The core is not running.')), false],
    ])('marks the window when %s', async (_name, answer, lost) => {
      replies['calls.get'] = answer
      const live = await started()
      await vi.advanceTimersByTimeAsync(CALL_KEPT_EVERY_MS)
      expect(sent.filter((entry) => entry.op === 'calls.get').map((entry) => entry.args)).toEqual([{ id: OPEN_CALL.id }])
      expect(live.session.gone.value).toBe(lost)
      expect(live.session.live.value).toBe(!lost)
      // The clock stops where the call was lost.
      const shown = live.session.seconds.value
      await vi.advanceTimersByTimeAsync(5_000)
      if (lost) expect(live.session.seconds.value).toBe(shown)
      else expect(live.session.seconds.value).toBeGreaterThan(shown)
    })

    it('does not count its own finish, under way, as a call ended elsewhere', async () => {
      let finished: (value: unknown) => void = () => undefined
      replies['calls.finish'] = () => new Promise((resolve) => (finished = resolve))
      replies['calls.get'] = () => Promise.resolve({ ...OPEN_CALL, outcome: 'interested' })
      const live = await started()
      live.ending.chooseOutcome('interested')
      const finishing = live.ending.finish()
      await vi.advanceTimersByTimeAsync(CALL_KEPT_EVERY_MS * 2)
      finished({ ...OPEN_CALL, outcome: 'interested', duration_sec: 6 })
      await finishing
      await vi.advanceTimersByTimeAsync(CALL_KEPT_EVERY_MS * 2)
      expect(live.session.gone.value).toBe(false)
      expect(live.ending.finished.value?.outcome).toBe('interested')
      expect(ops()).not.toContain('calls.get')
    })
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
