import type { CategoryFormat, ChartSeries } from './options'

// The props every cartesian chart takes, whatever its kind; each kind adds its
// own switch (smooth lines, horizontal bars) on top.
export interface CartesianProps {
  categories?: string[]
  series?: ChartSeries[]
  xFormat?: CategoryFormat
  height?: number
  legend?: boolean
  yMax?: number
  integer?: boolean
  label?: string
}

export const cartesianDefaults = {
  categories: () => [],
  series: () => [],
  xFormat: 'none',
  height: 240,
  // Unset, the legend shows itself for more than one series.
  legend: undefined,
  yMax: undefined,
  integer: false,
  label: undefined,
} as const
