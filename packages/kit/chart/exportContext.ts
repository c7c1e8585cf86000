import { inject, provide, type InjectionKey } from 'vue'

// A chart inside a chart card hands the card a way to take its picture, so the
// card's menu can offer "Download PNG" without knowing which chart it holds.

/** A PNG data address of the chart at twice the pixel ratio on a background, or null before it is drawn. */
export type ChartPicture = (background: string) => string | null

export interface ChartExportRegistry {
  register: (picture: ChartPicture) => void
  unregister: (picture: ChartPicture) => void
}

const KEY: InjectionKey<ChartExportRegistry> = Symbol('chart-export')

export function provideChartExport(registry: ChartExportRegistry): void {
  provide(KEY, registry)
}

export function injectChartExport(): ChartExportRegistry | null {
  return inject(KEY, null)
}
