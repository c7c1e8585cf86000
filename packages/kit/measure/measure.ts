import { nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref, type WatchSource } from 'vue'

// Measuring helpers for scrolling rows and sliding markers. They read layout
// only in the browser and keep quiet where there is none (tests, old engines).

function observe(targets: () => (Element | null | undefined)[], callback: () => void): () => void {
  if (typeof ResizeObserver === 'undefined') return () => undefined
  const observer = new ResizeObserver(callback)
  for (const el of targets()) if (el) observer.observe(el)
  return () => observer.disconnect()
}

/** Whether more content lies to the right of a scrolling element. */
export function hasMoreRight(el: { scrollLeft: number; clientWidth: number; scrollWidth: number }): boolean {
  return el.scrollLeft + el.clientWidth < el.scrollWidth - 1
}

/** The vertical fade mask for a scroller, or undefined when neither edge fades. */
export function verticalMask(t: number, v: number, s: number): string | undefined {
  const top = t > 1
  const bottom = t + v < s - 1
  if (!top && !bottom) return undefined
  return `linear-gradient(to bottom, ${top ? 'transparent' : '#000'} 0, #000 14px, #000 calc(100% - 14px), ${bottom ? 'transparent' : '#000'} 100%)`
}

export function useHorizontalScrollHint(scroller: Ref<HTMLElement | null>, content?: Ref<HTMLElement | null>): Ref<boolean> {
  const more = ref(false)
  const measure = () => {
    if (scroller.value) more.value = hasMoreRight(scroller.value)
  }
  let stop = () => undefined as void
  const bind = () => {
    stop()
    const el = scroller.value
    el?.addEventListener('scroll', measure, { passive: true })
    const unobserve = observe(() => [el, content?.value], measure)
    stop = () => {
      el?.removeEventListener('scroll', measure)
      unobserve()
    }
    measure()
  }
  onMounted(() => watch([scroller, () => content?.value], bind, { immediate: true }))
  onBeforeUnmount(() => stop())
  return more
}

export function useVerticalScrollMask(scroller: Ref<HTMLElement | null>): Ref<string | undefined> {
  const mask = ref<string | undefined>()
  const measure = () => {
    const el = scroller.value
    if (el) mask.value = verticalMask(el.scrollTop, el.clientHeight, el.scrollHeight)
  }
  let stop = () => undefined as void
  onMounted(() => {
    const el = scroller.value
    el?.addEventListener('scroll', measure, { passive: true })
    const unobserve = observe(() => [el], measure)
    stop = () => {
      el?.removeEventListener('scroll', measure)
      unobserve()
    }
    measure()
  })
  onBeforeUnmount(() => stop())
  return mask
}

/** The scroll position that reveals [left, right) with 16px to spare, or null when it is in view. */
export function revealScroll(left: number, right: number, viewLeft: number, viewWidth: number): number | null {
  if (left - 16 < viewLeft) return Math.max(0, left - 16)
  if (right + 16 > viewLeft + viewWidth) return right + 16 - viewWidth
  return null
}

export interface SlidingIndicator {
  left: Ref<number>
  width: Ref<number>
  visible: Ref<boolean>
  measure: () => void
}

/**
 * Follows the active item inside a container: its left offset and width, for
 * a marker that slides under tabs and segmented controls.
 */
export function useSlidingIndicator(
  container: Ref<HTMLElement | null>,
  activeSelector: string,
  itemSelector: string,
  reveal: boolean,
  sources: WatchSource[],
): SlidingIndicator {
  const left = ref(0)
  const width = ref(0)
  const visible = ref(false)
  let unobserve = () => undefined as void

  function measure(): void {
    const box = container.value
    const active = box?.querySelector<HTMLElement>(activeSelector)
    if (!box || !active) {
      visible.value = false
      return
    }
    left.value = active.offsetLeft
    width.value = active.offsetWidth
    visible.value = true
    if (reveal && box.scrollWidth > box.clientWidth) {
      const to = revealScroll(active.offsetLeft, active.offsetLeft + active.offsetWidth, box.scrollLeft, box.clientWidth)
      if (to !== null) box.scrollLeft = to
    }
  }

  function renew(): void {
    unobserve()
    unobserve = observe(() => Array.from(container.value?.querySelectorAll(itemSelector) ?? []), measure)
    measure()
  }

  onMounted(() => {
    renew()
    void document.fonts?.ready.then(measure).catch(() => undefined)
  })
  watch(sources, () => void nextTick(renew), { deep: true })
  onBeforeUnmount(() => unobserve())
  return { left, width, visible, measure }
}
