import type { Overview, SourceRow } from './overview'

// A small overview reply for the page tests: four stages (one lost), nine
// sources of which the first three differ in cost and enrolments, one agent
// and three lost reasons.

export function source(name: string, leads: number, enrolled: number, cost: number): SourceRow {
  return {
    source_id: leads,
    name,
    kind: 'web',
    leads,
    enrolled,
    conversion: 0,
    cost,
    cost_per_lead: 0,
    cost_per_enrolment: enrolled ? Math.floor(cost / enrolled) : 0,
    revenue: 0,
    roi: 0,
  }
}

export function sampleOverview(): Overview {
  const kpi = (value: number) => ({ value, previous: value - 1, spark: [value] })
  return {
    days: 30,
    kpis: {
      new_leads: kpi(40),
      contacted: kpi(30),
      trials: kpi(10),
      enrolled: kpi(6),
      conversion: kpi(15),
      response_minutes: kpi(7),
      revenue: kpi(9_000_000),
      pipeline_value: kpi(20_000_000),
    },
    dates: ['2026-12-12', '2026-12-13'],
    series: { leads: [20, 20], enrolled: [3, 3], calls: [5, 6], messages: [1, 2] },
    funnel: [
      { stage_key: 'new', name: 'New', color: '#888', kind: 'open', count: 5, reached: 40, value: 0, conversion: 100, avg_days: 1.5 },
      { stage_key: 'trial', name: 'Trial', color: '#0a0', kind: 'open', count: 3, reached: 12, value: 0, conversion: 30, avg_days: 2 },
      { stage_key: 'enrolled', name: 'Enrolled', color: '#00a', kind: 'won', count: 6, reached: 6, value: 0, conversion: 50, avg_days: 9 },
      { stage_key: 'lost', name: 'Lost', color: '#a00', kind: 'lost', count: 12, reached: 12, value: 0, conversion: 30, avg_days: 4 },
    ],
    sources: [
      source('Instagram', 30, 2, 600_000),
      source('Friends', 9, 1, 0),
      source('Flyers', 8, 0, 100_000),
      ...['a', 'b', 'c', 'd', 'e', 'f'].map((name, i) => source(name, 7 - i, 0, 0)),
    ],
    courses: [],
    leaderboard: [{ user_id: 2, name: 'Shahlo Nurmatova', enrolled: 4, calls: 50, conversion: 20, score: 88, grade: 'A' }],
    lost_reasons: [
      { reason: 'expensive', count: 7 },
      { reason: 'far', count: 3 },
      { reason: 'time', count: 2 },
    ],
    heatmap: [],
    forecast: { expected_enrolments: 2.5, expected_revenue: 1_000_000, best_case: 3_000_000, committed: 500_000 },
  }
}
