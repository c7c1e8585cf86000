export type * from '../api/records/team'
export { usePeriod, type Period } from '../reports/overview'

/** The hours a heat strip shows, centre time: the working day. */
export const STRIP_HOURS = [8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21] as const

/** How strongly an hour of the strip is painted, 0 to 1, against the busiest hour. */
export function hourShare(hours: readonly number[] | undefined, hour: number): number {
  const list = hours ?? []
  const most = Math.max(0, ...list)
  return most > 0 ? (list[hour] ?? 0) / most : 0
}

/** A change in points with its sign: "+4", "−1" (a minus sign, not a hyphen), "0". */
export function signedPoints(delta: number): string {
  if (delta > 0) return `+${delta}`
  if (delta < 0) return `\u2212${-delta}`
  return '0'
}

/** A figure over `base` things (a rate, the time on calls), none when there were none: a period with no calls or leads reads as a dash, never as 0 % or 0m. */
export function measuredRate(rate: number, base: number): number | null {
  return base > 0 ? rate : null
}
