import { addDays, instantAt, todayIn } from '@kit'

// The quick due-time choices of the task dialog, and the instant form the
// engine stores (whole seconds, "Z"), since its lists compare instants as text.

export const dueChoices = ['2h', 'tomorrow', '3d', 'week'] as const

export type DueChoice = (typeof dueChoices)[number]

const FIVE_MINUTES_MS = 300_000
const TWO_HOURS_MS = 7_200_000
const DAYS_AHEAD: Record<Exclude<DueChoice, '2h'>, number> = { tomorrow: 1, '3d': 3, week: 7 }

/** Default time of day for a follow-up planned on a day rather than at an hour. */
export const DEFAULT_DUE_TIME = '10:00'

/** An instant as the engine writes it: ISO-8601 UTC with whole seconds and "Z". */
export function engineInstant(at: number | Date | string): string {
  return new Date(at).toISOString().replace(/\.\d+Z$/, 'Z')
}

/**
 * The due instant of a quick choice at `nowMs`: two hours ahead rounded up to
 * the next whole five minutes, or 10:00 on the zone's clock one, three or
 * seven days after today.
 */
export function dueForChoice(choice: DueChoice, nowMs: number, zone: string): string {
  if (choice === '2h') return engineInstant(Math.ceil((nowMs + TWO_HOURS_MS) / FIVE_MINUTES_MS) * FIVE_MINUTES_MS)
  const day = addDays(todayIn(zone, nowMs), DAYS_AHEAD[choice])
  return engineInstant(instantAt(day, DEFAULT_DUE_TIME, zone))
}
