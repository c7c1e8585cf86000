import { onBeforeUnmount, ref, watch, type Ref, type WatchSource } from 'vue'

/**
 * A loading flag that shows only after `delay` ms and then stays at least
 * `least` ms, so fast answers never flicker and slow ones never flash.
 */
export function useDelayedFlag(source: WatchSource<boolean>, delay = 150, least = 300): Ref<boolean> {
  const shown = ref(false)
  let showTimer: ReturnType<typeof setTimeout> | undefined
  let hideTimer: ReturnType<typeof setTimeout> | undefined
  let shownAt = 0
  watch(
    source,
    (on) => {
      clearTimeout(showTimer)
      if (on) {
        clearTimeout(hideTimer)
        if (!shown.value)
          showTimer = setTimeout(() => {
            shown.value = true
            shownAt = Date.now()
          }, delay)
      } else if (shown.value) {
        const wait = Math.max(0, least - (Date.now() - shownAt))
        hideTimer = setTimeout(() => (shown.value = false), wait)
      }
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    clearTimeout(showTimer)
    clearTimeout(hideTimer)
  })
  return shown
}
