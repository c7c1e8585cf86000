import { formatDay } from '../format/dates'
import { formatCompactAmount, formatMoney, formatNumber, formatPercent, type Currency } from '../format/format'
import type { ChartPalette } from './palette'
import { escapeMarkup, toNumber } from './figures'

// The option set of the cartesian charts (line, area, bar), built from the
// design tokens. Everything the chart library is told is decided here.

export interface ChartSeries {
  name: string
  data: readonly (number | string | null)[]
  color?: string
}

export type ChartKind = 'line' | 'area' | 'bar'
export type CategoryFormat = 'none' | 'day'
export type ValueFormat = 'number' | 'money' | 'percent' | 'compact' | ((value: number) => string)

export interface CartesianInput {
  kind: ChartKind
  categories: readonly string[]
  series: readonly ChartSeries[]
  xFormat?: CategoryFormat
  legend?: boolean
  yMax?: number
  integer?: boolean
  smooth?: boolean
  horizontal?: boolean
}

export interface ChartContext {
  palette: ChartPalette
  lang: string
  reducedMotion: boolean
}

type Option = Record<string, unknown>

const EMPTY = '\u2014'
const MAX_ANIMATED_POINTS = 1000
const TOOLTIP_TEXT = '#f7f3ec'

/** A value as the figures write it; null is a dash. */
export function formatChartValue(value: unknown, format: ValueFormat, lang: string, currency: Currency = 'UZS'): string {
  const n = toNumber(value)
  if (n === null) return EMPTY
  if (typeof format === 'function') return format(n)
  if (format === 'money') return formatMoney(n, currency, lang, { decimals: 'never' })
  if (format === 'percent') return formatPercent(n, lang, 1)
  if (format === 'compact') return formatCompactAmount(n, lang)
  return formatNumber(n, lang, 1)
}

/** Value-axis labels: compact from 10,000 up, else the number with at most one decimal. */
export function axisValueLabel(value: number, lang: string): string {
  return Math.abs(value) >= 10_000 ? formatCompactAmount(value, lang) : formatNumber(value, lang, 1)
}

export function categoryLabel(category: string, format: CategoryFormat, lang: string): string {
  return format === 'day' ? formatDay(category, lang, 'short') : category
}

/** The tooltip's box, shared with the pages' own figures. */
export function tooltipStyle(palette: ChartPalette): Option {
  return {
    confine: true,
    backgroundColor: palette.dark ? '#2d2822' : '#201e1d',
    borderWidth: 0,
    padding: [8, 10],
    textStyle: { color: TOOLTIP_TEXT, fontSize: 13, fontFamily: palette.font },
    extraCssText: 'border-radius:8px;box-shadow:0 8px 24px -8px rgba(0,0,0,0.35);',
  }
}

export interface TooltipRow {
  name: string
  color: string
  value: string
}

/** The tooltip's content: the category, then one row per series present at that point. */
export function tooltipContent(category: string, rows: readonly TooltipRow[]): string {
  const lines = rows.map(
    (row) =>
      '<div style="display:flex;align-items:center;gap:8px;margin-top:4px">' +
      `<span style="width:8px;height:8px;border-radius:2px;background:${escapeMarkup(row.color)}"></span>` +
      `<span style="opacity:0.8;flex:1">${escapeMarkup(row.name)}</span>` +
      `<span style="font-weight:600;font-variant-numeric:tabular-nums">${escapeMarkup(row.value)}</span></div>`,
  )
  return `<div style="min-width:140px"><div style="opacity:0.6;font-size:12px">${escapeMarkup(category)}</div>${lines.join('')}</div>`
}

/** A colour at an opacity, for the area's gradient; colours other than hex and rgb are kept whole. */
export function withAlpha(color: string, alpha: number): string {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim())
  if (hex) {
    const digits = hex[1] ?? ''
    const full = digits.length === 3 ? [...digits].map((d) => d + d).join('') : digits
    const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16))
    return `rgba(${r}, ${g}, ${b}, ${alpha})`
  }
  const rgb = /^rgba?\(([^,]+),([^,]+),([^,)]+)/i.exec(color.trim())
  return rgb ? `rgba(${rgb[1]?.trim()}, ${rgb[2]?.trim()}, ${rgb[3]?.trim()}, ${alpha})` : color
}

function seriesColour(series: ChartSeries, index: number, palette: ChartPalette): string {
  return series.color ?? palette.series[index % palette.series.length] ?? palette.primary
}

function lineSeries(input: CartesianInput, series: ChartSeries, color: string, data: (number | null)[], palette: ChartPalette): Option {
  const present = data.filter((v) => v !== null).length
  const option: Option = {
    type: 'line',
    name: series.name,
    data,
    color,
    smooth: input.smooth ? 0.3 : false,
    connectNulls: false,
    symbol: 'circle',
    symbolSize: 8,
    showSymbol: present <= 2,
    itemStyle: { color, borderColor: palette.surface, borderWidth: 2 },
    lineStyle: { width: 2, color, cap: 'round', join: 'round' },
    emphasis: { focus: 'series' },
  }
  if (input.kind === 'area') {
    option.areaStyle = {
      color: {
        type: 'linear',
        x: 0,
        y: 0,
        x2: 0,
        y2: 1,
        colorStops: [
          { offset: 0, color: withAlpha(color, 0.18) },
          { offset: 1, color: withAlpha(color, 0.01) },
        ],
      },
    }
  }
  return option
}

function barSeries(input: CartesianInput, series: ChartSeries, color: string, data: (number | null)[]): Option {
  return {
    type: 'bar',
    name: series.name,
    data,
    color,
    barMaxWidth: 24,
    barGap: '25%',
    barCategoryGap: '38%',
    itemStyle: { color, borderRadius: input.horizontal ? [0, 4, 4, 0] : [4, 4, 0, 0] },
    emphasis: { focus: 'series' },
  }
}

function categoryAxis(input: CartesianInput, labels: string[], palette: ChartPalette): Option {
  return {
    type: 'category',
    data: labels,
    inverse: !!input.horizontal,
    boundaryGap: input.kind === 'bar',
    axisTick: { show: false },
    axisLine: { lineStyle: { color: palette.border } },
    axisLabel: { color: palette.subtle, fontSize: 11, hideOverlap: true, ...barLabels(input) },
    splitLine: { show: false },
  }
}

/**
 * Bars stand for named things (sources, courses), so every bar keeps its
 * name: long names wrap onto a second line rather than being skipped. Only
 * where even wrapped names would collide (a phone) are some left out.
 */
function barLabels(input: CartesianInput): Option {
  if (input.kind !== 'bar' || input.horizontal) return {}
  return { interval: 0, width: 76, overflow: 'break', lineHeight: 13 }
}

function valueAxis(input: CartesianInput, context: ChartContext): Option {
  const { palette, lang } = context
  const axis: Option = {
    type: 'value',
    axisLine: { show: false },
    axisTick: { show: false },
    axisLabel: { color: palette.subtle, fontSize: 11, formatter: (v: number) => axisValueLabel(v, lang) },
    splitLine: { lineStyle: { color: palette.border, width: 1 } },
    splitNumber: 4,
  }
  if (input.integer) axis.minInterval = 1
  if (input.yMax !== undefined && input.yMax > 0) {
    axis.min = 0
    axis.max = input.yMax
    axis.interval = input.integer ? Math.max(1, input.yMax / 4) : input.yMax / 4
  }
  return axis
}

function legendOption(palette: ChartPalette): Option {
  return {
    type: 'scroll',
    top: 0,
    left: 0,
    right: 0,
    icon: 'roundRect',
    itemWidth: 10,
    itemHeight: 10,
    itemGap: 16,
    textStyle: { color: palette.muted, fontSize: 12, fontFamily: palette.font },
    pageIconSize: 9,
    pageIconColor: palette.muted,
    pageIconInactiveColor: palette.border,
    pageTextStyle: { color: palette.muted, fontSize: 11 },
  }
}

interface AxisParam {
  seriesName?: string
  seriesIndex?: number
  value?: unknown
  color?: unknown
  dataIndex?: number
}

/** The whole option set of one cartesian chart. */
export function buildCartesianOption(input: CartesianInput, context: ChartContext): Option {
  const { palette, lang } = context
  const values = input.series.map((s) => input.categories.map((_, i) => toNumber(s.data[i])))
  const colours = input.series.map((s, i) => seriesColour(s, i, palette))
  const labels = input.categories.map((c) => categoryLabel(c, input.xFormat ?? 'none', lang))
  const points = values.reduce((sum, data) => sum + data.length, 0)
  const animate = points <= MAX_ANIMATED_POINTS && !context.reducedMotion
  const legend = input.legend ?? input.series.length > 1
  const isBar = input.kind === 'bar'
  const series = input.series.map((s, i) =>
    isBar
      ? barSeries(input, s, colours[i] ?? palette.primary, values[i] ?? [])
      : lineSeries(input, s, colours[i] ?? palette.primary, values[i] ?? [], palette),
  )
  const formatter = (params: AxisParam | AxisParam[]): string => {
    const list = Array.isArray(params) ? params : [params]
    const index = list[0]?.dataIndex ?? 0
    const rows = list
      .filter((p) => toNumber(p.value) !== null)
      .sort((a, b) => (a.seriesIndex ?? 0) - (b.seriesIndex ?? 0))
      .map((p) => ({
        name: p.seriesName ?? '',
        color: colours[p.seriesIndex ?? 0] ?? palette.primary,
        value: formatChartValue(p.value, 'number', lang),
      }))
    return tooltipContent(labels[index] ?? '', rows)
  }
  const pointer = isBar
    ? { type: 'shadow', shadowStyle: { color: withAlpha(palette.text, 0.05) } }
    : { type: 'line', lineStyle: { color: palette.subtle, width: 1, type: 'solid' } }
  const category = categoryAxis(input, labels, palette)
  const value = valueAxis(input, context)
  const horizontal = isBar && !!input.horizontal
  return {
    animation: animate,
    animationDuration: 400,
    animationDurationUpdate: 300,
    animationEasing: 'cubicOut',
    animationEasingUpdate: 'cubicOut',
    textStyle: { fontFamily: palette.font },
    grid: { top: legend ? 40 : 14, right: 12, bottom: 4, left: 4, containLabel: true },
    legend: { show: legend, ...legendOption(palette) },
    tooltip: { trigger: 'axis', axisPointer: pointer, formatter, ...tooltipStyle(palette) },
    xAxis: horizontal ? value : category,
    yAxis: horizontal ? category : value,
    series,
  }
}
