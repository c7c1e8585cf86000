export { default as DeltaBadge } from './DeltaBadge.vue'
export { default as SparkLine } from './SparkLine.vue'
export { default as KpiCard } from './KpiCard.vue'
export { default as KpiStrip } from './KpiStrip.vue'
export { default as EChart } from './EChart.vue'
export { default as CartesianChart } from './CartesianChart.vue'
export { default as AreaChart } from './AreaChart.vue'
export { default as LineChart } from './LineChart.vue'
export { default as BarChart } from './BarChart.vue'
export { default as ChartCard } from './ChartCard.vue'
export { changeOf, deltaDirection, deltaText, escapeMarkup, shareText, sortRows, sparkPoints, toNumber } from './figures'
export {
  axisValueLabel,
  buildCartesianOption,
  categoryLabel,
  formatChartValue,
  tooltipContent,
  tooltipStyle,
  type CartesianInput,
  type CategoryFormat,
  type ChartKind,
  type ChartSeries,
  type TooltipRow,
  type ValueFormat,
} from './options'
export { isReducedMotion, readChartPalette, readSixColours, useSixColours, useThemeSignal, SIX_COLOURS_FALLBACK, type ChartPalette } from './palette'
export { csvPayload, type CsvPayload } from './cardExport'
