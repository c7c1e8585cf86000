import type { Component } from 'vue'
import { CircleHelp, Ear, Handshake, MessageCircle } from 'lucide-vue-next'

// The four kinds of script step, in the order writers pick them; the live call
// draws its steps with the same table.

export const STEP_KINDS = ['say', 'ask', 'listen', 'close'] as const
export type StepKind = (typeof STEP_KINDS)[number]

export interface StepKindLook {
  label: string
  color: string
  soft: string
  icon: Component
}

export const stepKinds: Record<StepKind, StepKindLook> = {
  say: { label: 'crm.calls.step.say', color: 'var(--c-primary)', soft: 'var(--c-accent-soft)', icon: MessageCircle },
  ask: { label: 'crm.calls.step.ask', color: 'var(--c-warning)', soft: 'var(--c-warning-soft)', icon: CircleHelp },
  listen: { label: 'crm.calls.step.listen', color: 'var(--c-success)', soft: 'var(--c-success-soft)', icon: Ear },
  close: { label: 'crm.calls.step.close', color: 'var(--c-ember)', soft: 'var(--c-ember-soft)', icon: Handshake },
}

/** The look of a step's kind; a kind the table does not know is drawn as `say`. */
export function stepKindLook(kind: unknown): StepKindLook {
  return (STEP_KINDS as readonly unknown[]).includes(kind) ? stepKinds[kind as StepKind] : stepKinds.say
}
