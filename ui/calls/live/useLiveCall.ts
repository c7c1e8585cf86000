import { computed, inject, onScopeDispose, ref, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import { translate } from '@kit'
import { EngineError } from '../../api/engine'
import { engineApi } from '../../api/engineApi'
import { toast } from '../../shell/toast'
import {
  callbackForOutcome,
  finishRequest,
  liveSeconds,
  nextUncovered,
  placeAfter,
  suggestedStage,
  type StageRef,
} from '../rules'
import type { Call, Script, ScriptObjection, ScriptStep, TranscriptLine } from '../types'
import { createLineQueue, wait } from './lineQueue'

// One live call from its start to its end: the script and the steps covered,
// the conversation on screen, the hint, the objections, the outcome with its
// call-back and stage, and the clock. The page draws it; this holds the rules.

export interface LiveCallOptions {
  leadId: () => number
  /** The pipeline, for the "Move to" suggestion. */
  stages: () => readonly StageRef[]
  leadStageKey: () => string | null
}

export interface LiveCall {
  script: Ref<Script | null>
  call: Ref<Call | null>
  covered: Ref<string[]>
  lines: Ref<TranscriptLine[]>
  index: Ref<number>
  hint: Ref<string | null>
  openObjection: Ref<string | null>
  usedObjections: Ref<string[]>
  notes: Ref<string>
  outcome: Ref<string | null>
  callbackAt: Ref<string | null>
  moveTo: Ref<string | null>
  finished: Ref<Call | null>
  loading: Ref<boolean>
  busy: Ref<boolean>
  finishing: Ref<boolean>
  noScript: Ref<boolean>
  listening: Ref<boolean>
  startError: Ref<string | null>
  steps: ComputedRef<ScriptStep[]>
  objections: ComputedRef<ScriptObjection[]>
  currentStep: ComputedRef<ScriptStep | null>
  uncovered: ComputedRef<ScriptStep[]>
  seconds: ComputedRef<number>
  ended: ComputedRef<boolean>
  /** A call is on: started, not ended. */
  live: ComputedRef<boolean>
  start: (scriptId: number | null, resetClock: boolean) => Promise<void>
  /** Starts another script from the top, asking first once anything was said; the clock runs on. */
  switchScript: (scriptId: number, ask: () => Promise<boolean>) => Promise<void>
  say: () => Promise<void>
  skip: () => void
  back: () => void
  jump: (i: number) => void
  toggleObjection: (id: string) => void
  useObjection: () => Promise<void>
  chooseOutcome: (value: string) => void
  finish: () => Promise<Call | null>
  discard: () => Promise<void>
  setFinished: (next: Call) => void
}

/** The live call the screen's parts share. */
export const LIVE_CALL: InjectionKey<LiveCall> = Symbol('live-call')

export function injectLiveCall(): LiveCall {
  const live = inject(LIVE_CALL)
  if (!live) throw new Error('the live call screen provides its call')
  return live
}

export function messageOf(error: unknown): string {
  return error instanceof EngineError && error.message ? error.message : translate('crm.common.failed')
}

export const TYPING_MS = 1_000
const DRAIN_MS = 1_500

export function useLiveCall(options: LiveCallOptions): LiveCall {
  const script = ref<Script | null>(null)
  const call = ref<Call | null>(null)
  const covered = ref<string[]>([])
  const lines = ref<TranscriptLine[]>([])
  const index = ref(0)
  const hint = ref<string | null>(null)
  const openObjection = ref<string | null>(null)
  const usedObjections = ref<string[]>([])
  const notes = ref('')
  const outcome = ref<string | null>(null)
  const callbackAt = ref<string | null>(null)
  const moveTo = ref<string | null>(null)
  const finished = ref<Call | null>(null)
  const loading = ref(false)
  const busy = ref(false)
  const finishing = ref(false)
  const noScript = ref(false)
  const listening = ref(false)
  const startError = ref<string | null>(null)

  const clockStart = ref(Date.now())
  const now = ref(Date.now())
  const ticker = setInterval(() => (now.value = Date.now()), 1_000)
  const queue = createLineQueue()
  onScopeDispose(() => {
    clearInterval(ticker)
    queue.stop()
  })

  const steps = computed(() => (Array.isArray(script.value?.steps) ? script.value.steps : []))
  const objections = computed(() => (Array.isArray(script.value?.objections) ? script.value.objections : []))
  const currentStep = computed(() => steps.value[index.value] ?? null)
  const uncovered = computed(() => steps.value.filter((step) => !covered.value.includes(step.id)))
  const ended = computed(() => finished.value !== null)
  const live = computed(() => call.value !== null && !ended.value)
  const seconds = computed(() =>
    liveSeconds(clockStart.value, now.value, finished.value ? finished.value.duration_sec : null),
  )

  // One clock for the conversation: each line is placed after the one shown above it.
  const addLine = (line: TranscriptLine) => queue.push(() => void lines.value.push(placeAfter(lines.value, line)))

  async function chooseScript(scriptId: number | null): Promise<Script | null> {
    try {
      return await engineApi.scripts.forLead(options.leadId(), scriptId ?? undefined)
    } catch (error) {
      // A workspace without scripts still makes calls, only without a script.
      if (error instanceof EngineError && error.code === 'not_found' && scriptId === null) {
        noScript.value = true
        return null
      }
      throw error
    }
  }

  async function start(scriptId: number | null, resetClock: boolean): Promise<void> {
    loading.value = true
    startError.value = null
    noScript.value = false
    try {
      const chosen = await chooseScript(scriptId)
      const opened = await engineApi.calls.start(options.leadId(), chosen?.id ?? undefined)
      script.value = chosen
      call.value = opened
      covered.value = [...(opened.steps_done ?? [])]
      lines.value = [...(opened.transcript ?? [])]
      index.value = 0
      hint.value = null
      openObjection.value = null
      usedObjections.value = []
      const startedAt = Date.parse(opened.started_at)
      if (resetClock) clockStart.value = Math.min(Number.isNaN(startedAt) ? Date.now() : startedAt, Date.now())
      now.value = Date.now()
    } catch (error) {
      startError.value = messageOf(error)
    } finally {
      loading.value = false
    }
  }

  async function switchScript(scriptId: number, ask: () => Promise<boolean>): Promise<void> {
    if (ended.value || loading.value) return
    if ((covered.value.length || lines.value.length) && !(await ask())) return
    await start(scriptId, false)
  }

  function moveOn(): void {
    index.value = nextUncovered(steps.value, covered.value, index.value)
  }

  async function say(): Promise<void> {
    const step = currentStep.value
    const open = call.value
    if (!step || !open || busy.value || loading.value || ended.value) return
    if (covered.value.includes(step.id)) return moveOn()
    busy.value = true
    const at = seconds.value
    try {
      const reply = await engineApi.calls.say(open.id, step.id)
      const done = Array.isArray(reply.steps_done) ? [...reply.steps_done] : [...covered.value]
      covered.value = done.includes(step.id) ? done : [...done, step.id]
      addLine({ at, who: 'agent', text: step.say })
      if (reply.client_line) {
        const familyLine = reply.client_line
        queue.push(async () => {
          listening.value = true
          await wait(TYPING_MS)
          listening.value = false
        })
        addLine(familyLine)
      }
      if (reply.hint) {
        const next = reply.hint
        queue.push(() => void (hint.value = next))
      }
      moveOn()
    } catch (error) {
      toast.error(messageOf(error))
    } finally {
      busy.value = false
    }
  }

  const skip = () => (index.value = Math.min(index.value + 1, steps.value.length))
  const back = () => (index.value = Math.max(0, index.value - 1))
  const jump = (i: number) => (index.value = Math.min(Math.max(0, i), steps.value.length))

  function toggleObjection(id: string): void {
    openObjection.value = openObjection.value === id ? null : id
  }

  async function useObjection(): Promise<void> {
    const objection = objections.value.find((entry) => entry.id === openObjection.value)
    const open = call.value
    if (!objection || !open || busy.value || ended.value) return
    busy.value = true
    const at = seconds.value
    try {
      const reply = await engineApi.calls.objection(open.id, objection.id)
      const family = reply.client_line ?? { at, who: 'client', text: objection.trigger }
      addLine(family)
      // The answer follows the family's line by two seconds on its clock.
      addLine({ at: Math.max(at, family.at) + 2, who: 'agent', text: objection.reply })
      const next = reply.hint ?? objection.tip ?? null
      if (next) queue.push(() => void (hint.value = next))
      usedObjections.value = [...usedObjections.value, objection.id]
      openObjection.value = null
    } catch (error) {
      toast.error(messageOf(error))
    } finally {
      busy.value = false
    }
  }

  function chooseOutcome(value: string): void {
    outcome.value = value
    moveTo.value = suggestedStage(value, options.stages(), options.leadStageKey())
    const current = callbackAt.value ? new Date(callbackAt.value) : null
    callbackAt.value = callbackForOutcome(value, current)?.toISOString() ?? null
  }

  async function finish(): Promise<Call | null> {
    const open = call.value
    const chosen = outcome.value
    if (!open || !chosen || finishing.value || ended.value) return null
    if (chosen === 'callback' && !callbackAt.value) {
      toast.warning(translate('crm.calls.live.chooseCallback'))
      return null
    }
    finishing.value = true
    try {
      await queue.drain(DRAIN_MS)
      const request = finishRequest({
        outcome: chosen,
        notes: notes.value,
        callbackAt: callbackAt.value ? new Date(callbackAt.value) : null,
        stageKey: moveTo.value,
        seconds: seconds.value,
      })
      const reply = await engineApi.calls.finish(open.id, { ...request })
      finished.value = reply
      return reply
    } catch (error) {
      toast.error(messageOf(error))
      return null
    } finally {
      finishing.value = false
    }
  }

  /** Leaves a live call: the engine forgets it, whatever it answers. */
  async function discard(): Promise<void> {
    const open = call.value
    queue.stop()
    call.value = null
    if (!open) return
    try {
      await engineApi.calls.cancel(open.id)
    } catch {
      // Leaving must not hang on the engine; the next start discards it anyway.
    }
  }

  return {
    script,
    call,
    covered,
    lines,
    index,
    hint,
    openObjection,
    usedObjections,
    notes,
    outcome,
    callbackAt,
    moveTo,
    finished,
    loading,
    busy,
    finishing,
    noScript,
    listening,
    startError,
    steps,
    objections,
    currentStep,
    uncovered,
    seconds,
    ended,
    live,
    start,
    switchScript,
    say,
    skip,
    back,
    jump,
    toggleObjection,
    useObjection,
    chooseOutcome,
    finish,
    discard,
    setFinished: (next) => (finished.value = next),
  }
}
