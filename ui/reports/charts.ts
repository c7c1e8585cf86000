import { formatDay, formatNumber } from '@kit'

// Chart descriptions for the chart library, drawn in the theme's colours. The
// library paints on a canvas and cannot read CSS variables, so colours are
// resolved from the document when a description is built.

export interface Series {
  name: string
  data: number[]
  color?: string
}

export function cssColor(variable: string, fallback = '#6366f1'): string {
  if (typeof document === 'undefined') return fallback
  const name = variable.replace(/^var\((--[^)]+)\)$/, '$1')
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim()
  return value || fallback
}

export function paletteColor(index: number): string {
  return cssColor(`--c-chart-${(index % 8) + 1}`)
}

function axisText(): Record<string, unknown> {
  return { color: cssColor('--c-muted', '#6b7280'), fontSize: 11 }
}

function grid(legend: boolean): Record<string, unknown> {
  return { left: 8, right: 12, top: legend ? 36 : 12, bottom: 4, containLabel: true }
}

function tooltip(): Record<string, unknown> {
  return {
    trigger: 'axis',
    backgroundColor: cssColor('--c-surface', '#fff'),
    borderColor: cssColor('--c-border', '#e5e7eb'),
    textStyle: { color: cssColor('--c-text', '#111827'), fontSize: 12 },
  }
}

function valueAxis(lang: string): Record<string, unknown> {
  return {
    type: 'value',
    minInterval: 1,
    axisLabel: { ...axisText(), formatter: (value: number) => formatNumber(value, lang) },
    splitLine: { lineStyle: { color: cssColor('--c-border', '#e5e7eb') } },
  }
}

/** An area or line chart over days. */
export function trendOption(
  dates: readonly string[],
  series: readonly Series[],
  lang: string,
  options: { area?: boolean; smooth?: boolean; legend?: boolean } = {},
): Record<string, unknown> {
  const { area = true, smooth = false, legend = false } = options
  return {
    animation: !window.matchMedia?.('(prefers-reduced-motion: reduce)').matches,
    grid: grid(legend),
    tooltip: tooltip(),
    legend: legend ? { top: 0, textStyle: axisText() } : undefined,
    xAxis: {
      type: 'category',
      data: dates.map((day) => formatDay(day, lang, 'short')),
      boundaryGap: false,
      axisLabel: axisText(),
      axisLine: { lineStyle: { color: cssColor('--c-border', '#e5e7eb') } },
    },
    yAxis: valueAxis(lang),
    series: series.map((entry, i) => {
      const color = entry.color ?? paletteColor(i)
      return {
        name: entry.name,
        type: 'line',
        data: entry.data,
        smooth,
        symbol: 'none',
        lineStyle: { width: 2, color },
        itemStyle: { color },
        areaStyle: area ? { color, opacity: 0.14 } : undefined,
      }
    }),
  }
}

/** Bars by category: grouped when there are several series, horizontal when asked. */
export function barOption(
  categories: readonly string[],
  series: readonly Series[],
  lang: string,
  options: { horizontal?: boolean; legend?: boolean } = {},
): Record<string, unknown> {
  const { horizontal = false, legend = series.length > 1 } = options
  const categoryAxis = { type: 'category', data: categories, axisLabel: axisText(), inverse: horizontal }
  return {
    grid: grid(legend),
    tooltip: { ...tooltip(), axisPointer: { type: 'shadow' } },
    legend: legend ? { top: 0, textStyle: axisText() } : undefined,
    xAxis: horizontal ? valueAxis(lang) : categoryAxis,
    yAxis: horizontal ? categoryAxis : valueAxis(lang),
    series: series.map((entry, i) => ({
      name: entry.name,
      type: 'bar',
      data: entry.data,
      barMaxWidth: 28,
      itemStyle: { color: entry.color ?? paletteColor(i), borderRadius: horizontal ? [0, 4, 4, 0] : [4, 4, 0, 0] },
    })),
  }
}
