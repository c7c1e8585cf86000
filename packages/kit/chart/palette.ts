import { getCurrentInstance, getCurrentScope, onMounted, onScopeDispose, readonly, ref, watch, type Ref } from 'vue'

// The chart colours come from the style tokens, read as computed colours of the
// chart's own element, so a chart follows the theme and the brand it sits in.

export interface ChartPalette {
  text: string
  muted: string
  subtle: string
  border: string
  surface: string
  surface2: string
  primary: string
  success: string
  warning: string
  danger: string
  info: string
  font: string
  dark: boolean
  /** Series colours in the order the charts hand them out. */
  series: string[]
  /** The colour of a comparison series (last period, the target). */
  comparison: string
}

const SERIES_TOKENS = [1, 3, 4, 5, 6, 2, 7, 8].map((n) => `--c-chart-${n}`)
const SIX_TOKENS = [1, 2, 6, 4, 7, 8].map((n) => `--c-chart-${n}`)

/** The light ember values, used until the tokens have been read. */
export const SIX_COLOURS_FALLBACK = ['#c8632a', '#1d754c', '#d3a329', '#af3d34', '#914373', '#819f47']

function reader(el: Element): (token: string, fallback: string) => string {
  const style = getComputedStyle(el)
  return (token, fallback) => style.getPropertyValue(token).trim() || fallback
}

export function readChartPalette(el: Element): ChartPalette {
  const read = reader(el)
  return {
    text: read('--c-text', '#201e1d'),
    muted: read('--c-muted', '#6b645c'),
    subtle: read('--c-subtle', '#958d83'),
    border: read('--c-border', '#e9e2d8'),
    surface: read('--c-surface', '#fffdfa'),
    surface2: read('--c-surface-2', '#f6f1ea'),
    primary: read('--c-primary', '#c8632a'),
    success: read('--c-success', '#1d754c'),
    warning: read('--c-warning', '#d3a329'),
    danger: read('--c-danger', '#af3d34'),
    info: read('--c-info', '#3577ab'),
    font: read('--font-sans', 'system-ui, sans-serif'),
    dark: el.closest('[data-theme]')?.getAttribute('data-theme') === 'dark',
    series: SERIES_TOKENS.map((token, i) => read(token, SIX_COLOURS_FALLBACK[i % 6] ?? '#c8632a')),
    comparison: read('--c-chart-8', '#819f47'),
  }
}

/** The six colours pages give their series, shares and heat maps. */
export function readSixColours(el: Element = document.documentElement): string[] {
  const read = reader(el)
  return SIX_TOKENS.map((token, i) => read(token, SIX_COLOURS_FALLBACK[i] ?? '#c8632a'))
}

/** Reduced motion as the look-and-feel settles it on the root. */
export function isReducedMotion(): boolean {
  return typeof document !== 'undefined' && document.documentElement.getAttribute('data-motion') === 'reduced'
}

// One observer of the root's theme and brand for every chart on the page.
const themeSignal = ref(0)
let observer: MutationObserver | null = null
let listeners = 0

function stopObserving(): void {
  listeners = Math.max(0, listeners - 1)
  if (listeners === 0) {
    observer?.disconnect()
    observer = null
  }
}

/** A number that grows whenever the theme or the brand of the page changes. */
export function useThemeSignal(): Readonly<Ref<number>> {
  listeners++
  if (!observer && typeof MutationObserver !== 'undefined') {
    observer = new MutationObserver(() => themeSignal.value++)
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'data-brand'] })
  }
  if (getCurrentScope()) onScopeDispose(stopObserving)
  return readonly(themeSignal)
}

/** The six colours, read when shown and again on every theme or brand change. */
export function useSixColours(): Readonly<Ref<readonly string[]>> {
  const colours = ref<string[]>([...SIX_COLOURS_FALLBACK])
  const read = () => (colours.value = readSixColours())
  watch(useThemeSignal(), read)
  if (getCurrentInstance()) onMounted(read)
  else read()
  return readonly(colours)
}
