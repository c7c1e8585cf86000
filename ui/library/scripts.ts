// The call script as the editor holds it, and the rules that turn the working
// copy into what the engine stores.

import { savedChanges } from '../api/edits'
import type { Script, ScriptFields, ScriptObjection, ScriptStep } from '../api/records/library'

export type { Script, ScriptObjection, ScriptStep }

export const SCRIPT_PURPOSES = ['first_call', 'trial_invite', 'follow_up', 'payment', 'win_back', 'inbound'] as const
export const LANGUAGES = ['uz', 'ru', 'en'] as const

/** A script being written: what the engine stores, with no id until it is first saved. */
export type ScriptDraft = Pick<Script, 'name' | 'purpose' | 'description' | 'language' | 'active' | 'steps' | 'objections'> & { id: number | null }

let counter = 0

/** A page-unique id: the prefix, the time in base 36 and a running counter in base 36. */
export function itemId(prefix: 's' | 'o', now: number = Date.now()): string {
  counter += 1
  return `${prefix}${now.toString(36)}${counter.toString(36)}`
}

export function newStep(): ScriptStep {
  return { id: itemId('s'), title: '', say: '', tip: null, kind: 'say', expects: null, client_says: null }
}

export function newObjection(): ScriptObjection {
  return { id: itemId('o'), trigger: '', reply: '', tip: null }
}

export function newScriptDraft(): ScriptDraft {
  return {
    id: null,
    name: '',
    purpose: 'first_call',
    description: '',
    language: 'en',
    active: true,
    steps: [newStep()],
    objections: [],
  }
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function optionalText(value: unknown): string | null {
  return typeof value === 'string' ? value : null
}

/** The working copy of a loaded script; missing members take the new script's values. */
export function draftOf(script: Partial<Script> & { id: number }): ScriptDraft {
  const steps = Array.isArray(script.steps) ? script.steps : []
  const objections = Array.isArray(script.objections) ? script.objections : []
  return {
    id: script.id,
    name: text(script.name),
    purpose: text(script.purpose) || 'first_call',
    description: text(script.description),
    language: text(script.language) || 'en',
    active: script.active !== false,
    steps: steps.map((step) => ({
      ...step,
      id: text(step.id) || itemId('s'),
      title: text(step.title),
      say: text(step.say),
      tip: optionalText(step.tip),
      kind: text(step.kind) || 'say',
      expects: optionalText(step.expects),
      client_says: optionalText(step.client_says),
    })),
    objections: objections.map((objection) => ({
      ...objection,
      id: text(objection.id) || itemId('o'),
      trigger: text(objection.trigger),
      reply: text(objection.reply),
      tip: optionalText(objection.tip),
    })),
  }
}

export function draftText(draft: ScriptDraft): string {
  return JSON.stringify(draft)
}

function trimmedOrNull(value: string | null): string | null {
  const trimmed = (value ?? '').trim()
  return trimmed === '' ? null : trimmed
}

export type ScriptProblem = 'name' | 'steps' | null

/** True when at least one step has words to say. */
export function hasLine(steps: readonly ScriptStep[]): boolean {
  return steps.some((step) => step.say.trim() !== '')
}

/** Why the copy cannot be saved yet, in the order the writer is told. */
export function scriptProblem(draft: ScriptDraft): ScriptProblem {
  if (draft.name.trim() === '') return 'name'
  if (!hasLine(draft.steps)) return 'steps'
  return null
}

/** What `scripts.save` receives for the copy: texts trimmed, blank optional texts as null, empty objections dropped. */
export function scriptPayload(draft: ScriptDraft): ScriptFields {
  return {
    ...(draft.id !== null ? { id: draft.id } : {}),
    name: draft.name.trim(),
    description: draft.description.trim(),
    purpose: draft.purpose,
    language: draft.language,
    active: draft.active,
    steps: draft.steps.map((step) => ({
      ...step,
      title: step.title.trim(),
      say: step.say.trim(),
      tip: trimmedOrNull(step.tip),
      expects: trimmedOrNull(step.expects),
      client_says: trimmedOrNull(step.client_says),
    })),
    objections: draft.objections
      .filter((objection) => objection.trigger.trim() !== '' || objection.reply.trim() !== '')
      .map((objection) => ({
        ...objection,
        trigger: objection.trigger.trim(),
        reply: objection.reply.trim(),
        tip: trimmedOrNull(objection.tip),
      })),
  }
}

/** What a save sends: a new script whole, a stored one as what differs from it as it was `saved`. */
export function scriptChanges(saved: ScriptDraft, draft: ScriptDraft): ScriptFields {
  return savedChanges(scriptPayload(saved), scriptPayload(draft))
}

/** The tone of a script's success bar: neutral before any call, then by the rate. */
export function successTone(usage: number, rate: number): 'neutral' | 'success' | 'warning' | 'danger' {
  if (usage === 0) return 'neutral'
  if (rate >= 50) return 'success'
  if (rate >= 30) return 'warning'
  return 'danger'
}

/** The index to select after removing `removed` from a list that had `length` items. */
export function selectionAfterRemove(selected: number, removed: number, length: number): number {
  const next = selected > removed ? selected - 1 : selected
  return Math.max(0, Math.min(next, length - 2))
}
