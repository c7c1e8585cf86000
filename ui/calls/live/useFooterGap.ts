import { onBeforeUnmount, onMounted, type Ref } from 'vue'

// A call's footer holds its actions (the outcome and "End call", then what to
// do next): toasts stand above it. The page learns how far the footer's top
// is from the screen's bottom as --live-footer-gap, which the toasts read
// while an element marked data-live-footer is on the page.
const GAP = '--live-footer-gap'

export function useFooterGap(options: { footer: Readonly<Ref<HTMLElement | null>> }): void {
  function measure(): void {
    const top = options.footer.value?.getBoundingClientRect().top
    if (top !== undefined) document.documentElement.style.setProperty(GAP, `${Math.max(0, window.innerHeight - top)}px`)
  }
  let observer: ResizeObserver | null = null
  onMounted(() => {
    measure()
    observer = new ResizeObserver(measure)
    if (options.footer.value) observer.observe(options.footer.value)
    window.addEventListener('resize', measure)
    window.addEventListener('scroll', measure, { capture: true, passive: true })
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    window.removeEventListener('resize', measure)
    window.removeEventListener('scroll', measure, { capture: true })
    document.documentElement.style.removeProperty(GAP)
  })
}
