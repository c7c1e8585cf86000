import { messageOf } from '../../api/messageOf'
import { computed, inject, ref, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import { EngineError } from '../../api/engine'
import { engineApi } from '../../api/engineApi'
import { toast } from '../../common/toast'
import type { StageRef } from '../rules'
import type { Call, Script } from '../types'
import { useCallClock } from './useCallClock'
import { useCallKept } from './useCallKept'
import { leaveCall, takeLeftCall } from './leftCall'
import { useCallOutcome, type CallOutcome } from './useCallOutcome'
import { useConversation, type Conversation } from './useConversation'
import { useScriptProgress, type ScriptProgress } from './useScriptProgress'

// One live call from its start to its end: the script and the steps covered
// (useScriptProgress), the conversation on screen with the hint
// (useConversation), the outcome with its call-back and stage and the finish
// (useCallOutcome), and the clock (useCallClock). This joins them to the
// engine's call and hands the screen those four parts, with the call itself
// (session); the page draws them.

export interface LiveCallOptions {
  leadId: () => number
  /** The pipeline, for the "Move to" suggestion. */
  stages: () => readonly StageRef[]
  leadStageKey: () => string | null
}

/** The call with the engine: opening it, its clock, whether a request is on its way, leaving it. */
export interface LiveCallSession {
  call: Ref<Call | null>
  loading: Ref<boolean>
  busy: Ref<boolean>
  noScript: Ref<boolean>
  startError: Ref<string | null>
  /** The start was refused because a call is still open in another window (the error names it). */
  openElsewhere: Ref<boolean>
  /** The call on screen was ended elsewhere: nothing more goes to it, what was typed stays on screen. */
  gone: Ref<boolean>
  seconds: ComputedRef<number>
  /** The call is over here: finished, or gone. */
  ended: ComputedRef<boolean>
  /** A call is on: started, not ended. */
  live: ComputedRef<boolean>
  start: (scriptId: number | null, resetClock: boolean) => Promise<void>
  /** Starts again once the person chose to end the call open in another window. */
  takeOver: () => Promise<void>
  /** Starts another script from the top, asking first once anything was said; the clock runs on. */
  switchScript: (scriptId: number, ask: () => Promise<boolean>) => Promise<void>
  discard: () => Promise<void>
  /** The page goes away (closed, reloaded): the call is given back, and a reload starts in its place. */
  giveBack: () => void
}

/** Where the agent is in the script, and the lines and answers they say from it. */
export type LiveProgress = Pick<
  ScriptProgress,
  | 'script'
  | 'covered'
  | 'index'
  | 'openObjection'
  | 'usedObjections'
  | 'steps'
  | 'objections'
  | 'currentStep'
  | 'uncovered'
  | 'skip'
  | 'back'
  | 'jump'
  | 'toggleObjection'
> & {
  say: () => Promise<void>
  useObjection: () => Promise<void>
}

/** What was said on the call, as the screen shows it. */
export type LiveConversation = Pick<Conversation, 'lines' | 'hint' | 'listening'>

/** How the call went and its finish. */
export type LiveEnding = Omit<CallOutcome, 'ended'>

export interface LiveCall {
  session: LiveCallSession
  progress: LiveProgress
  conversation: LiveConversation
  ending: LiveEnding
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
  const openElsewhere = ref(false)
  const gone = ref(false)
  const goneAt = ref<number | null>(null)
  let asked: number | null = null

  const progress = useScriptProgress()
  const conversation = useConversation({
    clock: () => {
      clock.refresh()
      return clock.seconds.value
    },
  })
  const ending = useCallOutcome({
    call: () => (gone.value ? null : call.value),
    stages: options.stages,
    leadStageKey: options.leadStageKey,
    seconds: () => clock.seconds.value,
    beforeFinish: () => conversation.settle(DRAIN_MS),
    lost: (error) => lostHere(error),
  })
  const clock = useCallClock({ finishedSeconds: () => ending.finished.value?.duration_sec ?? goneAt.value })
  const { seconds } = clock
  const ended = computed(() => ending.ended.value || gone.value)
  const live = computed(() => call.value !== null && !ended.value)

  // The call was ended elsewhere (another window took it over): this window
  // stops acting on it and says so, keeping its notes and choices on screen.
  function markGone(): void {
    if (gone.value || !live.value) return
    goneAt.value = seconds.value
    gone.value = true
  }
  function lostHere(error: unknown): boolean {
    if (!(error instanceof EngineError) || error.code !== 'not_found') return false
    markGone()
    return true
  }
  useCallKept({
    callId: () => (live.value && !loading.value && !ending.finishing.value ? (call.value?.id ?? null) : null),
    read: (id) => engineApi.calls.get(id),
    onGone: markGone,
  })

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

  // A window starts beside no other call of its person: a call open in
  // another window refuses the start, so that window keeps its call and ends
  // it; only this window's own call (or the one its last page left) gives way.
  async function open(scriptId: number | null, resetClock: boolean, takeOver: boolean): Promise<void> {
    loading.value = true
    startError.value = null
    openElsewhere.value = false
    noScript.value = false
    asked = scriptId
    try {
      const chosen = await chooseScript(scriptId)
      const replaces = call.value && !ended.value ? call.value.id : takeLeftCall()
      const opened = await engineApi.calls.start(options.leadId(), chosen?.id ?? undefined, { replaces, takeOver })
      call.value = opened
      progress.begin(chosen, opened.steps_done ?? [])
      conversation.begin(opened.transcript ?? [])
      if (resetClock) clock.restart(opened.started_at)
      else clock.refresh()
    } catch (error) {
      startError.value = messageOf(error)
      openElsewhere.value = error instanceof EngineError && error.code === 'conflict'
    } finally {
      loading.value = false
    }
  }
  const start = (scriptId: number | null, resetClock: boolean) => open(scriptId, resetClock, false)
  const takeOver = () => open(asked, true, true)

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
      if (!lostHere(error)) toast.error(messageOf(error))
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
      // The answer follows the family's line by two seconds, the clock allowing.
      conversation.addLine({ at: Math.max(at, family.at) + 2, who: 'agent', text: objection.reply })
      const next = reply.hint ?? objection.tip ?? null
      if (next) conversation.showHint(next)
      progress.markObjectionUsed(objection.id)
    } catch (error) {
      if (!lostHere(error)) toast.error(messageOf(error))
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

  function giveBack(): void {
    const open = call.value
    if (!open || !live.value) return
    leaveCall(open.id)
    engineApi.calls.cancelWhileLeaving(open.id)
  }

  // The parts go to the screen as they are: the types above let it see only
  // what it draws and presses, while beginning a script, marking what was
  // said and showing lines stay with this file.
  return {
    session: {
      call,
      loading,
      busy,
      noScript,
      startError,
      openElsewhere,
      gone,
      seconds,
      ended,
      live,
      start,
      takeOver,
      switchScript,
      discard,
      giveBack,
    },
    progress: { ...progress, say, useObjection },
    conversation,
    ending,
  }
}
