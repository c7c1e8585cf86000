import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { keepPreviousData, useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api'
import { queryKey } from '../api/queries'

export type * from '../api/records/team'
export { usePeriod, type Period } from '../reports/overview'

// The team's report and one agent's card, cached by period; the events of
// finished calls and of LumoAI's coaching make both stale.

export function useTeamReport(days: MaybeRefOrGetter<number>) {
  return useQuery({
    queryKey: queryKey(
      'ai-team',
      computed(() => toValue(days)),
    ),
    queryFn: () => engineApi.ai.team(toValue(days)),
    placeholderData: keepPreviousData,
  })
}

export function useAgentCard(userId: MaybeRefOrGetter<number>, days: MaybeRefOrGetter<number>) {
  return useQuery({
    queryKey: queryKey(
      'ai-agent',
      computed(() => toValue(userId)),
      computed(() => toValue(days)),
    ),
    queryFn: () => engineApi.ai.agent(toValue(userId), toValue(days)),
    placeholderData: keepPreviousData,
  })
}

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
