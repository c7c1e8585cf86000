import { computed, type ComputedRef } from 'vue'
import { codecs, useRouteState } from '@kit'
import type { FunnelStage, LeaderRow, MedianKpi, Overview } from '../api/records/overview'

export type * from '../api/records/overview'

// The overview report as `reports.overview` answers it and the period the
// pages keep in the address; the one cached query the home page and the
// reports page share is in queries.ts.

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

/**
 * The conversion to enrolment, unknown in a period with no new lead: a share
 * of nothing is no "0 %", which would read as every lead lost.
 */
export function leadConversion(kpis: Overview['kpis']): MedianKpi {
  const { conversion, new_leads: leads } = kpis
  return {
    value: leads.value > 0 ? conversion.value : null,
    previous: leads.previous > 0 ? conversion.previous : null,
    spark: conversion.spark,
  }
}

/** The summed count of the funnel's open stages: the leads the pipeline value stands for. */
/** Each graded agent's place on the board, best score first; an agent with nothing to grade has none. */
export function leaderPlaces(board: readonly LeaderRow[]): Map<number, number> {
  const graded = board.filter((row) => row.grade !== null).sort((a, b) => b.score - a.score)
  return new Map(graded.map((row, index) => [row.user_id, index + 1]))
}

export function openLeadCount(funnel: readonly FunnelStage[] | undefined): number {
  return (funnel ?? []).filter((stage) => stage.kind === 'open').reduce((sum, stage) => sum + (stage.count ?? 0), 0)
}

/** The funnel rows the pages draw: every stage that is not a lost one, in the reply's order. */
export function wayIn(funnel: readonly FunnelStage[] | undefined): FunnelStage[] {
  return (funnel ?? []).filter((stage) => stage.kind !== 'lost')
}

/**
 * The days a stage's leads stay in it, none when nothing was there to
 * measure: the engine gives 0 for a stage nobody has left and nobody is in.
 */
export function stayDays(stage: FunnelStage): number | null {
  return stage.count === 0 && stage.avg_days === 0 ? null : stage.avg_days
}

/** The share of the row before that moved on to the row at `index`; none when nobody reached the row before. */
export function movedOn(rows: readonly FunnelStage[], index: number): number | null {
  const before = rows[index - 1]
  const stage = rows[index]
  return before && stage && before.reached > 0 ? stage.conversion : null
}
