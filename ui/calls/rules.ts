import { addDays, instantAt, todayIn, type Tone } from '@kit'
import { answeredOutcomes, type Outcome } from '../api/meta'
import type { Call, ScriptStep, TranscriptLine } from './types'

// The calling day's small rules, kept apart from the pages so that each can be
// read and tested on its own.

// ---------------------------------------------------------------- figures

export interface TodayFigures {
  made: number
  /** The answered share in per cent, null without calls. */
  rate: number | null
  /** Talk time in whole minutes, null without calls. */
  talk: number | null
  /** The mean LumoAI score of the reviewed calls, null when none has a review. */
  score: number | null
}

/** Whether an instant falls on the device's calendar day of `now`. */
export function onDeviceDay(instant: string, now: Date): boolean {
  const at = new Date(instant)
  if (Number.isNaN(at.getTime())) return false
  return at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate()
}

const isAnswered = (outcome: string | null) => answeredOutcomes.includes(outcome as Outcome)

/** Today's call figures, from the calls that started on the device's current day. */
export function todayFigures(calls: readonly Call[], now: Date = new Date()): TodayFigures {
  const today = calls.filter((call) => onDeviceDay(call.started_at, now))
  const reviewed = today.filter((call) => call.ai && typeof call.ai.score === 'number')
  const seconds = today.reduce((sum, call) => sum + (call.duration_sec || 0), 0)
  return {
    made: today.length,
    rate: today.length ? (today.filter((call) => isAnswered(call.outcome)).length / today.length) * 100 : null,
    // No call today is no talk time measured, like the answered share beside it.
    talk: today.length ? Math.round(seconds / 60) : null,
    score: reviewed.length ? Math.round(reviewed.reduce((sum, call) => sum + (call.ai?.score ?? 0), 0) / reviewed.length) : null,
  }
}

// ---------------------------------------------------------------- history

function historyKey(call: Call, column: string): string | number {
  if (column === 'lead') return (call.lead_name ?? '').toLowerCase()
  if (column === 'duration_sec') return call.duration_sec ?? 0
  if (column === 'score') return call.ai && typeof call.ai.score === 'number' ? call.ai.score : -1
  return call.started_at ?? ''
}

/** The history's rows in the table's ordering ("-" first for descending). */
export function sortHistory(calls: readonly Call[], ordering: string): Call[] {
  const descending = ordering.startsWith('-')
  const column = descending ? ordering.slice(1) : ordering
  const sign = descending ? -1 : 1
  return [...calls].sort((a, b) => {
    const left = historyKey(a, column)
    const right = historyKey(b, column)
    if (typeof left === 'number' && typeof right === 'number') return sign * (left - right)
    return sign * String(left).localeCompare(String(right))
  })
}

/** The tone of a script's coverage: success from 80 %, warning from 50 %, danger below. */
export function coverageTone(done: number, total: number): Tone {
  const share = total > 0 ? done / total : 0
  if (share >= 0.8) return 'success'
  if (share >= 0.5) return 'warning'
  return 'danger'
}

/** The export's script cell: "First call (4/6)", empty without a script. */
export function scriptCsv(call: Call): string {
  if (!call.script_name) return ''
  return `${call.script_name} (${call.steps_done.length}/${call.steps_total})`
}

/** The export's grade cell: "B 72", empty without a review. */
export function gradeCsv(call: Call): string {
  return call.ai ? `${call.ai.grade} ${call.ai.score}` : ''
}

// ---------------------------------------------------------------- queue

const KIND_TONES: Record<string, Tone> = { new: 'danger', callback: 'warning', trial: 'success', hot: 'primary' }

export function queueKindTone(kind: string): Tone {
  return KIND_TONES[kind] ?? 'neutral'
}

/** A phone as a `tel:` address: the digits and "+" only. */
export function telHref(phone: string | null | undefined): string {
  return `tel:${(phone ?? '').replace(/[^\d+]/g, '')}`
}

// ---------------------------------------------------------------- review

/** The agent's share of the words in whole per cent. */
export function talkShare(ratio: number | null | undefined): number {
  return Math.round(Math.min(1, Math.max(0, ratio ?? 0)) * 100)
}

export interface TalkVerdict {
  key: 'talkOver' | 'talkMuch' | 'talkLittle' | 'talkBalanced'
  tone: Tone
}

export function talkVerdict(share: number): TalkVerdict {
  if (share > 65) return { key: 'talkOver', tone: 'danger' }
  if (share > 55) return { key: 'talkMuch', tone: 'warning' }
  if (share < 30) return { key: 'talkLittle', tone: 'warning' }
  return { key: 'talkBalanced', tone: 'success' }
}

/** A rubric item's bar out of 10. */
export function rubricTone(score: number): Tone {
  if (score >= 8) return 'success'
  if (score >= 6) return 'primary'
  if (score >= 4) return 'warning'
  return 'danger'
}

const MOODS: Record<string, Tone> = { positive: 'success', neutral: 'neutral', negative: 'danger' }

export function moodTone(sentiment: string | undefined): Tone | null {
  return sentiment ? (MOODS[sentiment] ?? null) : null
}

/** The statuses of a recording still on its way through the centre. */
export const RECORDING_BUSY = ['local', 'uploaded', 'transcribing', 'grading'] as const
const RECORDING_LIVE = ['uploaded', 'transcribing', 'grading']

export function recordingTone(status: string): { tone: Tone; live: boolean } {
  if (RECORDING_LIVE.includes(status)) return { tone: 'primary', live: true }
  if (status === 'done') return { tone: 'success', live: false }
  if (status === 'failed') return { tone: 'danger', live: false }
  if (status === 'needs_transcriber') return { tone: 'warning', live: false }
  return { tone: 'neutral', live: false }
}

export function recordingBusy(statuses: readonly string[]): boolean {
  return statuses.some((status) => (RECORDING_BUSY as readonly string[]).includes(status))
}

// ---------------------------------------------------------------- live call

/** The shown length: the finished call's own, else the whole seconds since the start. */
export function liveSeconds(start: number, now: number, finished: number | null = null): number {
  if (finished !== null) return finished
  return Math.max(0, Math.round((now - start) / 1000))
}

/**
 * The line as the live transcript shows it, on the call's clock: its time is
 * seconds since the call began, never later than the clock reads as it shows
 * (the engine stamps the family's answers, and lines said in quick turns, a
 * few seconds ahead), and never before the line above it.
 */
export function placeAfter(lines: readonly TranscriptLine[], line: TranscriptLine, clock: number): TranscriptLine {
  const last = lines.at(-1)?.at
  const floor = typeof last === 'number' && Number.isFinite(last) ? last : 0
  const at = Math.max(floor, Math.min(line.at, clock))
  return at === line.at ? line : { ...line, at }
}

/** The step after `index` that is not yet covered; the number of steps when none is left. */
export function nextUncovered(steps: readonly ScriptStep[], covered: readonly string[], index: number): number {
  for (let i = index + 1; i < steps.length; i++) {
    const step = steps[i]
    if (step && !covered.includes(step.id)) return i
  }
  return steps.length
}

// Space and enter belong to these controls while they have the focus.
const OWN_KEYS =
  'button, a[href], [role="button"], [role="combobox"], [role="radio"], [role="switch"], [role="option"], input[type="radio"], input[type="checkbox"], select'

/** Whether space or enter may say the step with this element in focus. */
export function sayKeyAllowed(focused: Element | null): boolean {
  return !focused || !focused.closest(OWN_KEYS)
}

export interface StageRef {
  key: string
  position: number
  kind?: string
}

/** "Move to" for a freshly chosen outcome: trial or enrolled when that stage lies ahead of the lead. */
export function suggestedStage(outcome: string, stages: readonly StageRef[], leadStageKey: string | null): string | null {
  const target = outcome === 'trial_booked' ? 'trial' : outcome === 'enrolled' ? 'enrolled' : null
  if (!target) return null
  const suggested = stages.find((stage) => stage.key === target)
  if (!suggested) return null
  const current = leadStageKey ? stages.find((stage) => stage.key === leadStageKey) : undefined
  return !current || suggested.position > current.position ? target : null
}

const TWO_HOURS = 2 * 3_600_000

/** The call-back time after choosing an outcome: kept or two hours ahead for a call-back, none otherwise. */
export function callbackForOutcome(outcome: string, current: Date | null, now: number = Date.now()): Date | null {
  if (outcome !== 'callback') return null
  return current ?? new Date(now + TWO_HOURS)
}

export function inTwoHours(now: number = Date.now()): Date {
  return new Date(now + TWO_HOURS)
}

/** 10:00 of tomorrow's date in the workspace's zone. */
export function tomorrowAtTen(zone: string, now: number = Date.now()): Date {
  return new Date(instantAt(addDays(todayIn(zone, now), 1), '10:00', zone))
}

/** An instant as the engine writes it: UTC, whole seconds, "Z". */
export function engineInstant(at: Date): string {
  return at.toISOString().replace(/\.\d{3}Z$/, 'Z')
}

export interface FinishRequest {
  outcome: string
  notes: string
  callback_at: string | null
  stage_key: string | null
  duration_sec: number
}

export function finishRequest(input: {
  outcome: string
  notes: string
  callbackAt: Date | null
  stageKey: string | null
  seconds: number
}): FinishRequest {
  return {
    outcome: input.outcome,
    notes: input.notes.trim(),
    callback_at: input.outcome === 'callback' && input.callbackAt ? engineInstant(input.callbackAt) : null,
    stage_key: input.stageKey,
    duration_sec: input.seconds,
  }
}

/** Outcomes after which the family was reached and a recording can be graded. */
export function reachedFamily(outcome: string | null): boolean {
  return outcome !== null && !['no_answer', 'busy', 'wrong_number'].includes(outcome)
}
