// The centre's figures as `reports.overview` answers them.

export interface Kpi {
  value: number
  previous: number
  spark: number[]
}

/**
 * A figure of a period that can be unknown: a median with no lead answered
 * yet, or a share of no new lead, is null.
 */
export interface MedianKpi {
  value: number | null
  previous: number | null
  spark: (number | null)[]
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
  /** Null for an agent with no lead of the period. */
  conversion: number | null
  /** The score orders the board; an agent with nothing to grade has no grade. */
  score: number
  grade: string | null
}

export interface HeatCell {
  weekday: number
  hour: number
  calls: number
  answered: number
}

export interface Overview {
  days: number
  kpis: Record<'new_leads' | 'contacted' | 'trials' | 'enrolled' | 'conversion' | 'revenue' | 'pipeline_value', Kpi> & { response_minutes: MedianKpi }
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
