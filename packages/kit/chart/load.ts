import type * as ChartLibraryModule from './library'

// The chart library is large: it is fetched when the first chart is shown, and
// then once for the whole page. A failed fetch is forgotten so a later chart retries.
type ChartLibrary = typeof ChartLibraryModule

let library: Promise<ChartLibrary> | null = null

export function loadChartLibrary(): Promise<ChartLibrary> {
  library ??= import('./library').catch((error: unknown) => {
    library = null
    throw error
  })
  return library
}
