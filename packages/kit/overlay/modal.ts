import { useTemplateRef, type ComponentPublicInstance } from 'vue'
import { useBreakpoints, type Breakpoints } from '../theme/lookAndFeel'
import { useLayerCount } from './layers'

// What the dialog and the drawer share on top of the headless dialog: counting
// as an open layer (not on phones, where the bottom sheet counts itself), where
// the focus lands on opening, and Escape or an outside click being ignored when
// the overlay may only close from its own buttons.

export interface ModalOptions {
  open: () => boolean
  /** The element to focus on opening; the panel itself when it gives none. */
  focusTarget?: () => HTMLElement | null
  dismissable?: () => boolean
}

export interface ModalPanel {
  screen: Breakpoints
  onOpenFocus: (event: Event) => void
  guardDismiss: (event: Event) => void
}

/** For a component whose headless dialog content carries `ref="panel"`. */
export function useModalPanel(options: ModalOptions): ModalPanel {
  const screen = useBreakpoints()
  const panel = useTemplateRef<ComponentPublicInstance>('panel')
  useLayerCount(() => options.open() && !screen.isPhone)

  function onOpenFocus(event: Event): void {
    event.preventDefault()
    const target = options.focusTarget?.() ?? (panel.value?.$el as HTMLElement | undefined)
    target?.focus({ preventScroll: true })
  }

  function guardDismiss(event: Event): void {
    if (options.dismissable && !options.dismissable()) event.preventDefault()
  }

  return { screen, onOpenFocus, guardDismiss }
}
