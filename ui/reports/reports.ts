import type { FunnelStage, HeatCell, SourceRow } from './overview'

// The reports page's rules that do not depend on drawing: which tab, the
// heatmap's cells and colours, the donut's slices and the sums of the tabs.

export const SECTIONS = ['funnel', 'sources', 'team', 'forecast', 'activity'] as const
export type Section = (typeof SECTIONS)[number]

export function sectionOf(param: unknown): Section {
  return (SECTIONS as readonly unknown[]).includes(param) ? (param as Section) : 'funnel'
}

/** Monday to Saturday: the desk does not call on Sundays. */
export const HEAT_WEEKDAYS = [0, 1, 2, 3, 4, 5] as const
export const HEAT_HOURS = [9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20] as const

/** The share of answered calls in per cent for a weekday and hour, or null when nobody was called then. */
export function heatValue(cells: readonly HeatCell[], weekday: number, hour: number): number | null {
  const cell = cells.find((entry) => entry.weekday === weekday && entry.hour === hour)
  if (!cell || cell.calls <= 0) return null
  return Math.round((cell.answered / cell.calls) * 100)
}

/** The best time to call: the highest answered share among cells of at least 3 calls, then more calls. */
export function bestHeatCell(cells: readonly HeatCell[]): { cell: HeatCell; percent: number } | null {
  let best: HeatCell | null = null
  for (const cell of cells) {
    if (cell.calls < 3 || cell.weekday < 0 || cell.weekday > 5) continue
    if (!best) {
      best = cell
      continue
    }
    const share = cell.answered / cell.calls
    const bestShare = best.answered / best.calls
    if (share > bestShare || (share === bestShare && cell.calls > best.calls)) best = cell
  }
  return best ? { cell: best, percent: Math.round((best.answered / best.calls) * 100) } : null
}

export interface HeatScale {
  min: number
  max: number
}

/** The default scale: from the smaller of 0 and the lowest value to the larger of 0 and the highest. */
export function heatScale(values: readonly (number | null)[], min?: number, max?: number): HeatScale {
  const present = values.filter((value): value is number => value !== null)
  return {
    min: min ?? Math.min(0, ...present),
    max: max ?? Math.max(0, ...present),
  }
}

/** How strongly a cell is painted: its place on the scale, 0 to 1. */
export function heatShare(value: number, scale: HeatScale): number {
  const span = scale.max - scale.min || 1
  return Math.max(0, Math.min(1, (value - scale.min) / span))
}

/** The colour's share in a cell's background, in per cent; a value of exactly 0 leaves the cell plain. */
export function heatMix(value: number, scale: HeatScale): number {
  if (value === 0) return 0
  return Math.round(10 + heatShare(value, scale) * 82)
}

/**
 * A heat cell's background: the colour mixed into the second surface at the
 * share `heatMix` gives, scaled by the theme's reach so that the text colour
 * still reads on the strongest cell.
 */
export function heatPaint(colour: string, percent: number): string {
  return `color-mix(in srgb, ${colour} calc(${percent}% * var(--heat-reach, 1)), var(--c-surface-2))`
}

export interface Slice {
  name: string
  value: number
  color?: string
}

/** The donut's slices, largest first; past the maximum, the smallest merge into one "Other" slice. */
export function donutSlices(slices: readonly Slice[], otherName: string, maximum = 6): Slice[] {
  const sorted = slices.filter((slice) => slice.value >= 0).sort((a, b) => b.value - a.value)
  if (sorted.length <= maximum) return sorted
  const kept = sorted.slice(0, maximum - 1)
  const rest = sorted.slice(maximum - 1).reduce((sum, slice) => sum + slice.value, 0)
  return [...kept, { name: otherName, value: rest }]
}

/** A share of a whole in per cent with one decimal; 0 of nothing is 0. */
export function shareOf(value: number, total: number): number {
  return total > 0 ? Math.round((value / total) * 1000) / 10 : 0
}

export interface SourceTotals {
  leads: number
  enrolled: number
  cost: number
  withLeads: number
  enrolledShare: number | null
  costPerEnrolment: number | null
}

export function sourceTotals(sources: readonly SourceRow[]): SourceTotals {
  const leads = sources.reduce((sum, source) => sum + source.leads, 0)
  const enrolled = sources.reduce((sum, source) => sum + source.enrolled, 0)
  const cost = sources.reduce((sum, source) => sum + source.cost, 0)
  return {
    leads,
    enrolled,
    cost,
    withLeads: sources.filter((source) => source.leads > 0).length,
    enrolledShare: leads > 0 ? shareOf(enrolled, leads) : null,
    costPerEnrolment: enrolled > 0 ? Math.round(cost / enrolled) : null,
  }
}

/** The funnel card's footer: how many of those who came in were lost, or null when it has nothing to say. */
export function funnelLost(funnel: readonly FunnelStage[]): { n: number; percent: number } | null {
  const lost = funnel.find((stage) => stage.kind === 'lost')
  const first = funnel.find((stage) => stage.kind !== 'lost')
  if (!lost || !first || first.reached <= 0) return null
  return { n: lost.reached, percent: shareOf(lost.reached, first.reached) }
}

/** The money a stage is likely to bring: its value weighted by its chance. */
export function weighted(value: number, chance: number): number {
  return Math.round((value * chance) / 100)
}
