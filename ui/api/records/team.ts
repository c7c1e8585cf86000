// The report cards LumoAI writes about the team (`ai.team`) and one agent (`ai.agent`).

import type { AdviceCard } from './today'
import type { Call } from './calls'

export interface CardRubricRow {
  key: string
  label: string
  /** The average mark 0..10 to a tenth. */
  score: number
  comment: string
}

export interface CardMetrics {
  leads_handled: number
  calls: number
  talk_minutes: number
  avg_call_sec: number
  answered_rate: number
  messages: number
  /** Null when no new lead of the period was measured. */
  response_minutes: number | null
  conversion: number
  enrolled: number
  revenue: number
  tasks_done: number
  tasks_overdue: number
  script_adherence: number
  avg_call_score: number
}

export interface AgentReportCard {
  user: { id: number; full_name: string; title?: string }
  days: number
  score: number
  /** Null when the agent has no calls, messages or leads in the period: nothing to grade. */
  grade: string | null
  rank: number
  delta: number
  trend: number[]
  metrics: CardMetrics
  rubric: CardRubricRow[]
  strengths: string[]
  improvements: string[]
  summary: string
  coaching: { title: string; detail: string }[]
  best_calls?: Call[]
  flagged_calls?: Call[]
  /** Finished calls by the hour of the day, centre time. */
  hours?: number[]
  text_source?: string
}

export interface TeamReport {
  days: number
  generated_at: string
  summary: string
  /** Both null when no agent has anything to grade. */
  team_score: number | null
  team_grade: string | null
  totals: {
    leads: number
    calls: number
    messages: number
    enrolled: number
    revenue: number
    /** Null when no new lead of the period was measured. */
    response_minutes: number | null
    conversion: number
  }
  agents: AgentReportCard[]
  insights: AdviceCard[]
  text_source?: string
}
