import { computed, ref, type ComputedRef, type Ref } from 'vue'
import { nextUncovered } from '../rules'
import type { Script, ScriptObjection, ScriptStep } from '../types'

// Where the manager is in the call's script: the steps covered, the step on
// screen, and the objections opened and answered.

export interface ScriptProgress {
  script: Ref<Script | null>
  covered: Ref<string[]>
  index: Ref<number>
  openObjection: Ref<string | null>
  usedObjections: Ref<string[]>
  steps: ComputedRef<ScriptStep[]>
  objections: ComputedRef<ScriptObjection[]>
  currentStep: ComputedRef<ScriptStep | null>
  uncovered: ComputedRef<ScriptStep[]>
  /** Starts a script from its first step, with the steps the call already covered. */
  begin: (script: Script | null, stepsDone: readonly string[]) => void
  /** Marks the step said, taking the engine's list of covered steps when it sends one. */
  markSaid: (stepId: string, stepsDone: readonly string[] | undefined) => void
  /** Moves to the next step not yet covered. */
  moveOn: () => void
  skip: () => void
  back: () => void
  jump: (i: number) => void
  toggleObjection: (id: string) => void
  /** The open objection, when the script has it. */
  chosenObjection: () => ScriptObjection | null
  markObjectionUsed: (id: string) => void
}

export function useScriptProgress(): ScriptProgress {
  const script = ref<Script | null>(null)
  const covered = ref<string[]>([])
  const index = ref(0)
  const openObjection = ref<string | null>(null)
  const usedObjections = ref<string[]>([])

  const steps = computed(() => (Array.isArray(script.value?.steps) ? script.value.steps : []))
  const objections = computed(() => (Array.isArray(script.value?.objections) ? script.value.objections : []))
  const currentStep = computed(() => steps.value[index.value] ?? null)
  const uncovered = computed(() => steps.value.filter((step) => !covered.value.includes(step.id)))

  function begin(next: Script | null, stepsDone: readonly string[]): void {
    script.value = next
    covered.value = [...stepsDone]
    index.value = 0
    openObjection.value = null
    usedObjections.value = []
  }

  function markSaid(stepId: string, stepsDone: readonly string[] | undefined): void {
    const done = Array.isArray(stepsDone) ? [...stepsDone] : [...covered.value]
    covered.value = done.includes(stepId) ? done : [...done, stepId]
  }

  function markObjectionUsed(id: string): void {
    usedObjections.value = [...usedObjections.value, id]
    openObjection.value = null
  }

  return {
    script,
    covered,
    index,
    openObjection,
    usedObjections,
    steps,
    objections,
    currentStep,
    uncovered,
    begin,
    markSaid,
    moveOn: () => (index.value = nextUncovered(steps.value, covered.value, index.value)),
    skip: () => (index.value = Math.min(index.value + 1, steps.value.length)),
    back: () => (index.value = Math.max(0, index.value - 1)),
    jump: (i) => (index.value = Math.min(Math.max(0, i), steps.value.length)),
    toggleObjection: (id) => (openObjection.value = openObjection.value === id ? null : id),
    chosenObjection: () => objections.value.find((entry) => entry.id === openObjection.value) ?? null,
    markObjectionUsed,
  }
}
