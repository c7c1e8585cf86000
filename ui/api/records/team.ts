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
  response_minutes: number
  conversion: number
  enrolled: number
  revenue: number
  tasks_done: number
  tasks_overdue: number
  script_adherence: number
  avg_call_score: number
}

export interface AgentReportCard {
  user: { id: number; full_name: string; title?: string; [key: string]: unknown }
  days: number
  score: number
  grade: string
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
  team_score: number
  team_grade: string
  totals: {
    leads: number
    calls: number
    messages: number
    enrolled: number
    revenue: number
    response_minutes: number
    conversion: number
  }
  agents: AgentReportCard[]
  insights: AdviceCard[]
  text_source?: string
}
