import Decimal from 'decimal.js'
import { formatNumber, formatPercent } from '../format/format'

// The arithmetic behind KPI cards, change badges, sparklines and shares.

export function toNumber(value: unknown): number | null {
  if (value === null || value === undefined || value === '') return null
  const n = typeof value === 'number' ? value : Number(value)
  return Number.isFinite(n) ? n : null
}

/** Value minus previous in points, else the percent change rounded half up to one decimal; null when unknown. */
export function changeOf(value: unknown, previous: unknown, points = false): number | null {
  const v = toNumber(value)
  const p = toNumber(previous)
  if (v === null || p === null) return null
  if (points) return new Decimal(v).minus(p).toNumber()
  if (p === 0) return null
  return new Decimal(v).minus(p).div(Math.abs(p)).times(100).toDecimalPlaces(1, Decimal.ROUND_HALF_UP).toNumber()
}

export type DeltaDirection = 'up' | 'down' | 'flat'

export function deltaDirection(value: number | null | undefined): DeltaDirection {
  if (value === null || value === undefined || !Number.isFinite(value) || Math.abs(value) < 0.05) return 'flat'
  return value > 0 ? 'up' : 'down'
}

export function deltaTone(direction: DeltaDirection, inverse: boolean): 'good' | 'bad' | 'neutral' {
  if (direction === 'flat') return 'neutral'
  return (direction === 'up') !== inverse ? 'good' : 'bad'
}

export function deltaText(value: number | null | undefined, lang: string, decimals = 1, points = false, pp = 'pp'): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '—'
  if (!points) {
    const body = formatPercent(Math.abs(value), lang, decimals)
    return (value > 0 ? '+' : value < 0 ? '\u2212' : '') + body
  }
  const sign = value > 0 ? '+' : value < 0 ? '\u2212' : ''
  return `${sign}${formatNumber(Math.abs(value), lang, decimals)} ${pp}`
}

/** The sparkline's path points; missing values are skipped so the line joins their neighbours. */
export function sparkPoints(values: readonly unknown[], width: number, height: number): [number, number][] {
  const numbers = values.map(toNumber)
  const present = numbers.filter((v): v is number => v !== null)
  if (present.length < 2) return []
  const lo = Math.min(...present)
  const hi = Math.max(...present)
  const n = numbers.length
  const round = (x: number) => Math.round(x * 10) / 10
  const points: [number, number][] = []
  numbers.forEach((v, i) => {
    if (v === null) return
    const x = 3 + (i * (width - 6)) / Math.max(1, n - 1)
    const y = hi === lo ? height / 2 : height - 3 - ((v - lo) / (hi - lo)) * (height - 6)
    points.push([round(x), round(y)])
  })
  return points
}

/** Shares of a whole in percent: tiny and near-full values are shown as bounds. */
export function shareText(value: number, lang: string): string {
  if (value > 0 && value < 0.5) return `<${formatPercent(1, lang)}`
  if (value >= 99.5 && value < 100) return `>${formatPercent(99, lang)}`
  return formatPercent(value, lang, 0)
}

/** Report rows ordered by a key (a leading minus descends); numbers numerically, the rest by the locale. */
export function sortRows<T extends object>(rows: readonly T[], ordering: string, locale?: string): T[] {
  if (!ordering) return [...rows]
  const descending = ordering.startsWith('-')
  const key = descending ? ordering.slice(1) : ordering
  const text = (v: unknown) => (v === null || v === undefined ? '' : `${v as string}`)
  return [...rows].sort((a, b) => {
    const x: unknown = Reflect.get(a, key)
    const y: unknown = Reflect.get(b, key)
    const order = typeof x === 'number' && typeof y === 'number' ? x - y : text(x).localeCompare(text(y), locale)
    return descending ? -order : order
  })
}

/** Count-up easing. */
export function easeOutCubic(t: number): number {
  return 1 - (1 - t) ** 3
}

export function escapeMarkup(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c] ?? c)
}
