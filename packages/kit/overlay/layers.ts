import { computed, onBeforeUnmount, ref, watch, type WatchSource } from 'vue'

// How many dialogs, sheets, drawers and menus are open right now; the bulk
// action bar leaves Escape to them while any is.
const open = ref(0)

export const anyLayerOpen = computed(() => open.value > 0)

export function useLayerCount(isOpen: WatchSource<boolean>): void {
  let counted = false
  const set = (value: boolean) => {
    if (value === counted) return
    counted = value
    open.value += value ? 1 : -1
  }
  watch(isOpen, set, { immediate: true })
  onBeforeUnmount(() => set(false))
}

/** Element that takes the focus when a dialog opens: autofocus, else the first visible field, else none. */
export function firstFocusTarget(body: HTMLElement | null): HTMLElement | null {
  if (!body) return null
  const marked = body.querySelector<HTMLElement>('[autofocus]')
  if (marked) return marked
  for (const el of body.querySelectorAll<HTMLElement>('input, textarea, select')) {
    if (el.getAttribute('type') === 'hidden') continue
    if (el.getClientRects().length === 0 && el.offsetParent === null && el.style.display === 'none') continue
    return el
  }
  return null
}

/** A sheet dragged further than 120px or flicked faster than 0.6px/ms closes. */
export function sheetDragCloses(distance: number, elapsedMs: number): boolean {
  return distance > 120 || (elapsedMs > 0 && distance / elapsedMs > 0.6)
}

/** The height the on-screen keyboard takes, or 0 for small changes such as a toolbar. */
export function keyboardInset(windowHeight: number, viewportHeight: number, viewportTop: number): number {
  const diff = windowHeight - (viewportHeight + viewportTop)
  return diff >= 80 ? diff : 0
}

// The top edge of each open bottom sheet, in pixels from the window's top.
// What floats over the page (the toasts) stands in the strip above the
// highest one, so that it never covers what a sheet holds, its footer's
// buttons above all; the page reads the edge as the CSS variable --sheet-top.
const sheetTops = new Map<symbol, number>()

export function setSheetTop(sheet: symbol, top: number | null): void {
  if (top === null) sheetTops.delete(sheet)
  else sheetTops.set(sheet, top)
  const root = document.documentElement.style
  if (sheetTops.size === 0) root.removeProperty('--sheet-top')
  else root.setProperty('--sheet-top', `${Math.min(...sheetTops.values())}px`)
}
