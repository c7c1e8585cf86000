import { computed, type ComputedRef, type Ref } from 'vue'
import { keepPreviousData, useQuery, type UseQueryReturnType } from '@tanstack/vue-query'
import { codecs, useRouteState } from '@kit'
import { engineApi } from '../api'
import { queryKey } from '../api/queries'

// The overview report as `reports.overview` answers it, the period the pages
// keep in the address, and the one cached query the home page and the reports
// page share.

export interface Kpi {
  value: number
  previous: number
  spark: number[]
}

export interface FunnelStage {
  stage_key: string
  name: string
  color: string
  kind: string
  count: number
  reached: number
  value: number
  conversion: number
  avg_days: number
}

export interface SourceRow {
  source_id: number | null
  name: string | null
  kind: string | null
  leads: number
  enrolled: number
  conversion: number
  cost: number
  cost_per_lead: number
  cost_per_enrolment: number
  revenue: number
  roi: number
}

export interface CourseRow {
  course_id: number
  name: string | null
  leads: number
  enrolled: number
  revenue: number
}

export interface LeaderRow {
  user_id: number
  name: string | null
  enrolled: number
  calls: number
  conversion: number
  score: number
  grade: string
}

export interface HeatCell {
  weekday: number
  hour: number
  calls: number
  answered: number
}

export interface Overview {
  days: number
  kpis: Record<'new_leads' | 'contacted' | 'trials' | 'enrolled' | 'conversion' | 'response_minutes' | 'revenue' | 'pipeline_value', Kpi>
  dates: string[]
  series: { leads: number[]; enrolled: number[]; calls: number[]; messages: number[] }
  funnel: FunnelStage[]
  sources: SourceRow[]
  courses: CourseRow[]
  leaderboard: LeaderRow[]
  lost_reasons: { reason: string; count: number }[]
  heatmap: HeatCell[]
  forecast: { expected_enrolments: number; expected_revenue: number; best_case: number; committed: number }
}

export const PERIODS = ['7', '30', '90'] as const
export type Period = 7 | 30 | 90

/** The period in the address: 7, 30 or 90 days; anything else reads as 30. */
export function usePeriod(): { period: ComputedRef<Period>; setPeriod: (days: Period) => void } {
  const raw = useRouteState('days', codecs.enum(PERIODS, '30'))
  return {
    period: computed(() => Number(raw.value) as Period),
    setPeriod: (days) => (raw.value = String(days) as (typeof PERIODS)[number]),
  }
}

/** The overview of the period; a new period keeps the last reply on screen until its own arrives. */
export function useOverview(period: Ref<Period> | ComputedRef<Period>): UseQueryReturnType<Overview, Error> {
  return useQuery({
    queryKey: queryKey('overview', period),
    queryFn: () => engineApi.reports.overview<Overview>(period.value),
    placeholderData: keepPreviousData,
  })
}

/** The summed count of the funnel's open stages: the leads the pipeline value stands for. */
export function openLeadCount(funnel: readonly FunnelStage[] | undefined): number {
  return (funnel ?? []).filter((stage) => stage.kind === 'open').reduce((sum, stage) => sum + (stage.count ?? 0), 0)
}

/** The funnel rows the pages draw: every stage that is not a lost one, in the reply's order. */
export function wayIn(funnel: readonly FunnelStage[] | undefined): FunnelStage[] {
  return (funnel ?? []).filter((stage) => stage.kind !== 'lost')
}
