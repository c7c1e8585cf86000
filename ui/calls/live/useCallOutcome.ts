import { computed, ref, toValue, type ComputedRef, type MaybeRefOrGetter, type Ref } from 'vue'
import { translate } from '@kit'
import { engineApi } from '../../api/engineApi'
import { toast } from '../../common/toast'
import { callbackForOutcome, finishRequest, suggestedStage, type StageRef } from '../rules'
import type { Call } from '../types'
import { messageOf } from '../../api/messageOf'

// The end of a live call: the outcome with the call-back and the stage it
// suggests, the notes, and finishing the call with the engine.

export interface CallOutcomeOptions {
  /** The call on the line; null before it starts or once it is left. */
  call: MaybeRefOrGetter<Call | null>
  /** The pipeline, for the "Move to" suggestion. */
  stages: MaybeRefOrGetter<readonly StageRef[]>
  leadStageKey: MaybeRefOrGetter<string | null>
  /** The call's length when it is finished. */
  seconds: MaybeRefOrGetter<number>
  /** Runs before the call is finished, so the conversation shows whole first. */
  beforeFinish: () => Promise<void>
  /** Takes a failure that says the call is gone from this window (and tells it); true when it did. */
  lost?: (error: unknown) => boolean
}

export interface CallOutcome {
  notes: Ref<string>
  outcome: Ref<string | null>
  callbackAt: Ref<string | null>
  moveTo: Ref<string | null>
  finished: Ref<Call | null>
  finishing: Ref<boolean>
  ended: ComputedRef<boolean>
  chooseOutcome: (value: string) => void
  finish: () => Promise<Call | null>
  setFinished: (next: Call) => void
}

export function useCallOutcome(options: CallOutcomeOptions): CallOutcome {
  const notes = ref('')
  const outcome = ref<string | null>(null)
  const callbackAt = ref<string | null>(null)
  const moveTo = ref<string | null>(null)
  const finished = ref<Call | null>(null)
  const finishing = ref(false)
  const ended = computed(() => finished.value !== null)

  function chooseOutcome(value: string): void {
    outcome.value = value
    moveTo.value = suggestedStage(value, toValue(options.stages), toValue(options.leadStageKey))
    const current = callbackAt.value ? new Date(callbackAt.value) : null
    callbackAt.value = callbackForOutcome(value, current)?.toISOString() ?? null
  }

  async function finish(): Promise<Call | null> {
    const open = toValue(options.call)
    const chosen = outcome.value
    if (!open || !chosen || finishing.value || ended.value) return null
    if (chosen === 'callback' && !callbackAt.value) {
      toast.warning(translate('crm.calls.live.chooseCallback'))
      return null
    }
    finishing.value = true
    try {
      await options.beforeFinish()
      const request = finishRequest({
        outcome: chosen,
        notes: notes.value,
        callbackAt: callbackAt.value ? new Date(callbackAt.value) : null,
        stageKey: moveTo.value,
        seconds: toValue(options.seconds),
      })
      const reply = await engineApi.calls.finish(open.id, { ...request })
      finished.value = reply
      return reply
    } catch (error) {
      if (!options.lost?.(error)) toast.error(messageOf(error))
      return null
    } finally {
      finishing.value = false
    }
  }

  return {
    notes,
    outcome,
    callbackAt,
    moveTo,
    finished,
    finishing,
    ended,
    chooseOutcome,
    finish,
    setFinished: (next) => (finished.value = next),
  }
}
