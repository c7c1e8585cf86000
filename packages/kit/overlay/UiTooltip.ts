import { Teleport, cloneVNode, defineComponent, h, nextTick, onBeforeUnmount, ref, useId, watch, type PropType } from 'vue'
import KbdKey from '../display/KbdKey.vue'
import { firstElement } from './attach'
import { placeTooltip, tooltipDelay, tooltipHidden, tooltipShown, type Placement, type Side } from './placement'

function showsFocusRing(el: Element): boolean {
  try {
    return el.matches(':focus-visible')
  } catch {
    return true
  }
}

/**
 * A tooltip that adds its handlers to the first real element of its default
 * slot, so toolbars keep their own markup. It opens after a shared delay for a
 * mouse or pen, at once for keyboard focus, and never for touch.
 */
export default defineComponent({
  name: 'UiTooltip',
  inheritAttrs: false,
  props: {
    content: { type: String, default: undefined },
    shortcut: { type: String, default: undefined },
    side: { type: String as PropType<Side>, default: 'top' },
    sideOffset: { type: Number, default: 6 },
    disabled: { type: Boolean, default: false },
  },
  setup(props, { slots, attrs }) {
    const id = useId()
    const open = ref(false)
    const placement = ref<Placement | null>(null)
    const tip = ref<HTMLElement | null>(null)
    let anchor: HTMLElement | null = null
    let timer: ReturnType<typeof setTimeout> | undefined
    let pressed = false

    const hasContent = () => !!(props.content || slots.content)

    function onScroll(): void {
      hide()
    }
    function onKey(event: KeyboardEvent): void {
      if (event.key === 'Escape') hide()
    }

    function show(): void {
      clearTimeout(timer)
      if (open.value || !hasContent() || props.disabled) return
      open.value = true
      placement.value = null
      tooltipShown()
      window.addEventListener('scroll', onScroll, true)
      document.addEventListener('keydown', onKey, true)
      void nextTick(measure)
    }

    function hide(): void {
      clearTimeout(timer)
      if (!open.value) return
      open.value = false
      tooltipHidden()
      window.removeEventListener('scroll', onScroll, true)
      document.removeEventListener('keydown', onKey, true)
    }

    function measure(): void {
      if (!anchor || !tip.value) return
      const el = anchor.getBoundingClientRect()
      const size = tip.value.getBoundingClientRect()
      placement.value = placeTooltip(
        { left: el.left, top: el.top, width: el.width, height: el.height },
        { width: size.width, height: size.height },
        props.side,
        props.sideOffset,
        { width: window.innerWidth, height: window.innerHeight },
      )
    }

    const handlers = {
      onPointerenter(event: PointerEvent) {
        if (event.pointerType === 'touch' || pressed) return
        anchor = event.currentTarget as HTMLElement
        clearTimeout(timer)
        const wait = tooltipDelay()
        if (wait === 0) show()
        else timer = setTimeout(show, wait)
      },
      onPointerleave() {
        pressed = false
        hide()
      },
      onPointerdown() {
        pressed = true
        hide()
      },
      onFocus(event: FocusEvent) {
        anchor = event.currentTarget as HTMLElement
        if (showsFocusRing(anchor)) show()
      },
      onBlur() {
        hide()
      },
    }

    watch(
      () => [props.content, props.disabled],
      () => {
        if (!hasContent() || props.disabled) hide()
      },
    )
    onBeforeUnmount(hide)

    return () => {
      const child = firstElement(slots.default?.())
      if (!child) return null
      // Attributes given to the tooltip belong to the element it describes.
      if (!hasContent() || props.disabled) return cloneVNode(child, attrs, true)
      const target = cloneVNode(child, { ...attrs, ...handlers, 'aria-describedby': open.value ? id : undefined }, true)
      // One shape whether open or not, so the element is never re-created under the pointer.
      if (!open.value) return [target, h(Teleport, { to: 'body' }, [])]
      const p = placement.value
      const style = p ? { left: `${p.left}px`, top: `${p.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' as const }
      const arrowStyle = p ? (p.side === 'top' || p.side === 'bottom' ? { left: `${p.arrow}px` } : { top: `${p.arrow}px` }) : {}
      return [
        target,
        h(Teleport, { to: 'body' }, [
          h('div', { ref: tip, id, role: 'tooltip', class: 'ui-tooltip', 'data-side': p?.side ?? props.side, style }, [
            slots.content ? slots.content() : props.content,
            props.shortcut ? h(KbdKey, { keys: props.shortcut, inverted: true, class: 'ui-tooltip__keys' }) : null,
            h('span', { class: 'ui-tooltip__arrow', style: arrowStyle, 'aria-hidden': 'true' }),
          ]),
        ]),
      ]
    }
  },
})
