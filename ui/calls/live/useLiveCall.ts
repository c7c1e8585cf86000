import { messageOf } from '../../api/messageOf'
import { computed, inject, ref, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import { EngineError } from '../../api/engine'
import { engineApi } from '../../api/engineApi'
import { toast } from '../../shell/toast'
import type { StageRef } from '../rules'
import type { Call, Script, ScriptObjection, ScriptStep, TranscriptLine } from '../types'
import { useCallClock } from './useCallClock'
import { useCallOutcome } from './useCallOutcome'
import { useConversation } from './useConversation'
import { useScriptProgress } from './useScriptProgress'

// One live call from its start to its end: the script and the steps covered
// (useScriptProgress), the conversation on screen with the hint
// (useConversation), the outcome with its call-back and stage and the finish
// (useCallOutcome), and the clock (useCallClock). This joins them to the
// engine's call; the page draws it.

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

/** The longest wait for the conversation to show whole before the call is finished. */
const DRAIN_MS = 1_500

export function useLiveCall(options: LiveCallOptions): LiveCall {
  const call = ref<Call | null>(null)
  const loading = ref(false)
  const busy = ref(false)
  const noScript = ref(false)
  const startError = ref<string | null>(null)

  const progress = useScriptProgress()
  const conversation = useConversation()
  const ending = useCallOutcome({
    call,
    stages: options.stages,
    leadStageKey: options.leadStageKey,
    seconds: () => clock.seconds.value,
    beforeFinish: () => conversation.settle(DRAIN_MS),
  })
  const clock = useCallClock({ finishedSeconds: () => ending.finished.value?.duration_sec ?? null })
  const { seconds } = clock
  const { ended } = ending
  const live = computed(() => call.value !== null && !ended.value)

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
      call.value = opened
      progress.begin(chosen, opened.steps_done ?? [])
      conversation.begin(opened.transcript ?? [])
      if (resetClock) clock.restart(opened.started_at)
      else clock.refresh()
    } catch (error) {
      startError.value = messageOf(error)
    } finally {
      loading.value = false
    }
  }

  async function switchScript(scriptId: number, ask: () => Promise<boolean>): Promise<void> {
    if (ended.value || loading.value) return
    if ((progress.covered.value.length || conversation.lines.value.length) && !(await ask())) return
    await start(scriptId, false)
  }

  async function say(): Promise<void> {
    const step = progress.currentStep.value
    const open = call.value
    if (!step || !open || busy.value || loading.value || ended.value) return
    if (progress.covered.value.includes(step.id)) return progress.moveOn()
    busy.value = true
    const at = seconds.value
    try {
      const reply = await engineApi.calls.say(open.id, step.id)
      progress.markSaid(step.id, reply.steps_done)
      conversation.addLine({ at, who: 'agent', text: step.say })
      if (reply.client_line) conversation.addFamilyLine(reply.client_line)
      if (reply.hint) conversation.showHint(reply.hint)
      progress.moveOn()
    } catch (error) {
      toast.error(messageOf(error))
    } finally {
      busy.value = false
    }
  }

  async function useObjection(): Promise<void> {
    const objection = progress.chosenObjection()
    const open = call.value
    if (!objection || !open || busy.value || ended.value) return
    busy.value = true
    const at = seconds.value
    try {
      const reply = await engineApi.calls.objection(open.id, objection.id)
      const family = reply.client_line ?? { at, who: 'client', text: objection.trigger }
      conversation.addLine(family)
      // The answer follows the family's line by two seconds on its clock.
      conversation.addLine({ at: Math.max(at, family.at) + 2, who: 'agent', text: objection.reply })
      const next = reply.hint ?? objection.tip ?? null
      if (next) conversation.showHint(next)
      progress.markObjectionUsed(objection.id)
    } catch (error) {
      toast.error(messageOf(error))
    } finally {
      busy.value = false
    }
  }

  /** Leaves a live call: the engine forgets it, whatever it answers. */
  async function discard(): Promise<void> {
    const open = call.value
    conversation.stop()
    call.value = null
    if (!open) return
    try {
      await engineApi.calls.cancel(open.id)
    } catch {
      // Leaving must not hang on the engine; the next start discards it anyway.
    }
  }

  return {
    script: progress.script,
    call,
    covered: progress.covered,
    lines: conversation.lines,
    index: progress.index,
    hint: conversation.hint,
    openObjection: progress.openObjection,
    usedObjections: progress.usedObjections,
    notes: ending.notes,
    outcome: ending.outcome,
    callbackAt: ending.callbackAt,
    moveTo: ending.moveTo,
    finished: ending.finished,
    loading,
    busy,
    finishing: ending.finishing,
    noScript,
    listening: conversation.listening,
    startError,
    steps: progress.steps,
    objections: progress.objections,
    currentStep: progress.currentStep,
    uncovered: progress.uncovered,
    seconds,
    ended,
    live,
    start,
    switchScript,
    say,
    skip: progress.skip,
    back: progress.back,
    jump: progress.jump,
    toggleObjection: progress.toggleObjection,
    useObjection,
    chooseOutcome: ending.chooseOutcome,
    finish: ending.finish,
    discard,
    setFinished: ending.setFinished,
  }
}
