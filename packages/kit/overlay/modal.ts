import { useTemplateRef, type ComponentPublicInstance } from 'vue'
import { useBreakpoints, type Breakpoints } from '../theme/lookAndFeel'
import { useLayerCount } from './layers'

// What the dialog, the drawer and the bottom sheet share on top of the headless
// dialog: counting as an open layer, where the focus lands on opening, and
// Escape or an outside click being ignored when the overlay may only close from
// its own buttons.

export interface ModalOptions {
  open: () => boolean
  /** The element to focus on opening; the panel itself when it gives none. */
  focusTarget?: () => HTMLElement | null
  dismissable?: () => boolean
}

export interface ModalHandlers {
  onOpenFocus: (event: Event) => void
  guardDismiss: (event: Event) => void
}

export interface ModalPanel extends ModalHandlers {
  screen: Breakpoints
}

/** For a component whose headless dialog content carries `ref="panel"`; counts as a layer while open. */
export function useModal(options: ModalOptions): ModalHandlers {
  const panel = useTemplateRef<ComponentPublicInstance>('panel')
  useLayerCount(options.open)

  function onOpenFocus(event: Event): void {
    event.preventDefault()
    const target = options.focusTarget?.() ?? (panel.value?.$el as HTMLElement | undefined)
    target?.focus({ preventScroll: true })
  }

  function guardDismiss(event: Event): void {
    if (options.dismissable && !options.dismissable()) event.preventDefault()
  }

  return { onOpenFocus, guardDismiss }
}

/**
 * The dialog and the drawer: on phones they hand over to the bottom sheet, which
 * counts itself as the layer, so they count only on larger screens.
 */
export function useModalPanel(options: ModalOptions): ModalPanel {
  const screen = useBreakpoints()
  const handlers = useModal({ ...options, open: () => options.open() && !screen.isPhone })
  return { screen, ...handlers }
}
