import { computed, reactive, readonly, ref, watchEffect } from 'vue'
import { defineStore } from 'pinia'
import { isBoolean, oneOf, readPreference, writePreference } from '../storage/storage'

// How the interface looks on this device. Preferences live in browser storage
// (they belong to the device, not the account) and reach the page only as
// attributes of the document root, so switching never re-renders a component.

export type ThemeMode = 'light' | 'dark' | 'system'
export type Theme = 'light' | 'dark'
export type Density = 'comfortable' | 'compact'
export type Brand = 'ember' | 'leaf'

const isThemeMode = oneOf<ThemeMode>('light', 'dark', 'system')
const isDensity = oneOf<Density>('comfortable', 'compact')
const isBrand = oneOf<Brand>('ember', 'leaf')

export const PAGE_COLOURS: Record<Brand, Record<Theme, string>> = {
  ember: { light: '#f7f3ec', dark: '#141210' },
  leaf: { light: '#f3f0e4', dark: '#111511' },
}

function media(query: string): MediaQueryList | null {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia(query) : null
  } catch {
    return null
  }
}

function followMedia(query: string): { matches: () => boolean } {
  const list = media(query)
  const state = ref(list?.matches ?? false)
  list?.addEventListener('change', (event) => (state.value = event.matches))
  return { matches: () => state.value }
}

let darkScheme: { matches: () => boolean } | undefined
let reducedMotion: { matches: () => boolean } | undefined

function prefersDark(): boolean {
  darkScheme ??= followMedia('(prefers-color-scheme: dark)')
  return darkScheme.matches()
}

export function prefersReducedMotion(): boolean {
  reducedMotion ??= followMedia('(prefers-reduced-motion: reduce)')
  return reducedMotion.matches()
}

function startThemeMode(): ThemeMode {
  try {
    const asked = new URLSearchParams(window.location.search).get('theme')
    if (isThemeMode(asked)) return asked
  } catch {
    // No address to read: fall through to the stored choice.
  }
  return readPreference<ThemeMode>('theme', 'light', isThemeMode)
}

export const useUiStore = defineStore('ui', () => {
  const themeMode = ref<ThemeMode>(startThemeMode())
  const density = ref<Density>(readPreference<Density>('density', 'comfortable', isDensity))
  const brand = ref<Brand>(readPreference<Brand>('brand', 'ember', isBrand))
  const sidebarCollapsed = ref<boolean>(readPreference('sidebarCollapsed', false, isBoolean))
  const shortcutsOpen = ref(false)
  const systemTheme = computed<Theme>(() => (prefersDark() ? 'dark' : 'light'))
  const theme = computed<Theme>(() => (themeMode.value === 'system' ? systemTheme.value : themeMode.value))

  function setThemeMode(mode: ThemeMode): void {
    themeMode.value = mode
    writePreference('theme', mode)
  }
  function setDensity(value: Density): void {
    density.value = value
    writePreference('density', value)
  }
  function toggleDensity(): void {
    setDensity(density.value === 'comfortable' ? 'compact' : 'comfortable')
  }
  function setBrand(value: Brand): void {
    brand.value = value
    writePreference('brand', value)
  }
  function setSidebarCollapsed(value: boolean): void {
    sidebarCollapsed.value = value
    writePreference('sidebarCollapsed', value)
  }
  function toggleSidebar(): void {
    setSidebarCollapsed(!sidebarCollapsed.value)
  }
  function $reset(): void {
    themeMode.value = startThemeMode()
    density.value = readPreference<Density>('density', 'comfortable', isDensity)
    brand.value = readPreference<Brand>('brand', 'ember', isBrand)
    sidebarCollapsed.value = readPreference('sidebarCollapsed', false, isBoolean)
    shortcutsOpen.value = false
  }

  return {
    themeMode,
    density,
    brand,
    sidebarCollapsed,
    shortcutsOpen,
    systemTheme,
    theme,
    setThemeMode,
    setDensity,
    toggleDensity,
    setBrand,
    setSidebarCollapsed,
    toggleSidebar,
    $reset,
  }
})

/** Writes the theme and brand to the document root at once. */
export function applyTheme(theme: Theme, brand: Brand = useUiStore().brand): void {
  const root = document.documentElement
  root.setAttribute('data-theme', theme)
  root.setAttribute('data-brand', brand)
  root.style.colorScheme = theme
  for (const meta of document.querySelectorAll<HTMLMetaElement>('meta[name="theme-color"]')) {
    meta.content = PAGE_COLOURS[brand][theme]
  }
}

/** Binds the preferences to the document root; called once before mounting. */
export function bindLookAndFeel(): void {
  const ui = useUiStore()
  const root = document.documentElement
  watchEffect(() => applyTheme(ui.theme, ui.brand))
  watchEffect(() => root.setAttribute('data-density', ui.density))
  watchEffect(() => root.setAttribute('data-motion', prefersReducedMotion() ? 'reduced' : 'full'))
}

export interface ScreenPoint {
  x: number
  y: number
}

type ViewTransitionDocument = Document & {
  startViewTransition?: (update: () => void) => { ready: Promise<void> }
}

export function switchTheme(mode: ThemeMode, point?: ScreenPoint): void {
  const ui = useUiStore()
  const before = ui.theme
  const after: Theme = mode === 'system' ? (prefersDark() ? 'dark' : 'light') : mode
  const change = () => {
    ui.setThemeMode(mode)
    applyTheme(ui.theme)
  }
  const doc = document as ViewTransitionDocument
  if (!point || after === before || typeof doc.startViewTransition !== 'function' || prefersReducedMotion()) {
    change()
    return
  }
  const transition = doc.startViewTransition.call(document, change)
  const { x, y } = point
  const radius = Math.hypot(Math.max(x, window.innerWidth - x), Math.max(y, window.innerHeight - y))
  void transition.ready
    .then(() => {
      document.documentElement.animate(
        { clipPath: [`circle(0px at ${x}px ${y}px)`, `circle(${radius}px at ${x}px ${y}px)`] },
        { duration: 420, easing: 'cubic-bezier(0.2, 0.8, 0.2, 1)', pseudoElement: '::view-transition-new(root)' },
      )
    })
    .catch(() => {
      // A skipped transition still applied the change.
    })
}

/** The top bar's sun/moon button: a keyboard press (0, 0) switches without the reveal. */
export function toggleThemeFrom(event: { clientX: number; clientY: number }): void {
  const mode: ThemeMode = useUiStore().theme === 'dark' ? 'light' : 'dark'
  const point = event.clientX + event.clientY > 0 ? { x: event.clientX, y: event.clientY } : undefined
  switchTheme(mode, point)
}

export interface Breakpoints {
  readonly isPhone: boolean
  readonly isTablet: boolean
  readonly isDesktop: boolean
}

let breakpoints: Breakpoints | undefined

/** The window's width class, one shared instance following resizes. */
export function useBreakpoints(): Breakpoints {
  if (!breakpoints) {
    const phone = followMedia('(max-width: 767.98px)')
    const desktop = followMedia('(min-width: 1024px)')
    breakpoints = readonly(
      reactive({
        isPhone: computed(() => phone.matches()),
        isTablet: computed(() => !phone.matches() && !desktop.matches()),
        isDesktop: computed(() => desktop.matches()),
      }),
    )
  }
  return breakpoints
}
