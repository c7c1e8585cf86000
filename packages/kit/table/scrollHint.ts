import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { hasMoreRight } from '../measure/measure'

/**
 * Whether more of the table lies to the right of its scroller, for the fade
 * at the right edge.
 *
 * Reading `scrollWidth` forces a layout, and a scroll of a long table changes
 * the rows it draws, so the widths are read only when they can have changed:
 * when the scroller moves sideways or either element changes size, at most
 * once a frame. A vertical scroll costs one read of `scrollLeft`, taken in the
 * capturing phase, before the rows of the new window are patched in.
 */
export function useTableScrollHint(scroller: Ref<HTMLElement | null>, content: Ref<HTMLElement | null>): Ref<boolean> {
  const more = ref(false)
  let frame = 0
  let left = 0
  const measure = () => {
    frame = 0
    const el = scroller.value
    if (!el) return
    left = el.scrollLeft
    more.value = hasMoreRight(el)
  }
  const schedule = () => {
    if (frame) return
    if (typeof requestAnimationFrame === 'undefined') return measure()
    frame = requestAnimationFrame(measure)
  }
  const onScroll = () => {
    const el = scroller.value
    if (el && el.scrollLeft !== left) schedule()
  }

  let stop = () => undefined as void
  const bind = () => {
    stop()
    const el = scroller.value
    if (!el) return
    el.addEventListener('scroll', onScroll, { passive: true, capture: true })
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule)
    observer?.observe(el)
    if (content.value) observer?.observe(content.value)
    stop = () => {
      el.removeEventListener('scroll', onScroll, { capture: true })
      observer?.disconnect()
      if (frame && typeof cancelAnimationFrame !== 'undefined') cancelAnimationFrame(frame)
      frame = 0
    }
    measure()
  }
  onMounted(() => watch([scroller, content], bind, { immediate: true }))
  onBeforeUnmount(() => stop())
  return more
}
