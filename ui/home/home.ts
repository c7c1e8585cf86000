import { partOfDay, type PartOfDay } from '@kit'
import type { Tone } from '../api'
import type { FunnelStage, SourceRow } from '../reports/overview'

// The rules of the home page that do not depend on drawing: the greeting, the
// tones of the queue's reasons, and the lists cut from the overview.

export function firstName(fullName: string | null | undefined): string {
  return (fullName ?? '').trim().split(/\s+/)[0] ?? ''
}

/** The greeting's key for the hour on the centre's clock. */
export function greetingKey(zone: string, nowMs: number): `crm.home.greeting.${PartOfDay}` {
  return `crm.home.greeting.${partOfDay(zone, nowMs)}`
}

const QUEUE_TONES: Record<string, Tone> = {
  new: 'primary',
  callback: 'warning',
  retry: 'neutral',
  trial: 'success',
  hot: 'danger',
  follow_up: 'neutral',
}

export function queueTone(kind: string | null | undefined): Tone {
  return QUEUE_TONES[kind ?? ''] ?? 'neutral'
}

/** The progress ring of a goal: the maximum is at least 1, the value never past it. */
/**
 * The follow-ups still due later today: the day's follow-ups less those that
 * already fell late, so that the due and overdue cards never count one twice
 * and add up to the day's to-do count. Without that count, the day's as given.
 */
export function stillDueToday(stats: { tasks_due?: number; tasks_overdue?: number; tasks_to_do?: number }): number {
  if (stats.tasks_to_do === undefined) return stats.tasks_due ?? 0
  return Math.max(0, stats.tasks_to_do - (stats.tasks_overdue ?? 0))
}

export function goalRing(value: number, target: number): { value: number; max: number } {
  const max = Math.max(1, target)
  return { value: Math.min(value, max), max }
}

/** The sources with leads, the largest first, at most six, each with its bar width in per cent. */
export function topSources(sources: readonly SourceRow[] | undefined): { source: SourceRow; width: number }[] {
  const shown = (sources ?? [])
    .filter((source) => source.leads > 0)
    .sort((a, b) => b.leads - a.leads)
    .slice(0, 6)
  const largest = Math.max(1, ...shown.map((source) => source.leads))
  return shown.map((source) => ({ source, width: Math.max(3, (source.leads / largest) * 100) }))
}

/** The width of a funnel bar in per cent: at least 4 for a stage anyone reached. */
export function funnelWidth(stage: FunnelStage, largest: number): number {
  return Math.max(stage.reached > 0 ? 4 : 0, (stage.reached / Math.max(1, largest)) * 100)
}

/** The most given reason for losing leads (the first on a tie) and the sum of all. */
export function lostSummary(reasons: readonly { reason: string; count: number }[] | undefined): {
  total: number
  top: { reason: string; count: number } | null
} {
  let top: { reason: string; count: number } | null = null
  let total = 0
  for (const entry of reasons ?? []) {
    total += entry.count
    if (!top || entry.count > top.count) top = entry
  }
  return { total, top }
}

/** True when no series counted anything: a chart of flat zero lines measures nothing and shows its empty state. */
export function nothingCounted(series: readonly { data: readonly number[] }[]): boolean {
  return series.every((line) => line.data.every((value) => value === 0))
}
