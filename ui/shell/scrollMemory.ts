import { nextTick, onUnmounted, type Ref } from 'vue'
import { useRouter } from 'vue-router'

export interface ScrollMemoryOptions {
  region: Ref<HTMLElement | null>
  phone: () => boolean
}

/**
 * The way back restores where a list was scrolled: the page region's offset is
 * kept per full address when it is left, and a history step back or forward
 * returns to it; any other navigation opens the page at the top.
 */
export function useScrollMemory({ region, phone }: ScrollMemoryOptions): void {
  const router = useRouter()
  const offsets = new Map<string, number>()
  let fromHistory = false
  const onPop = () => (fromHistory = true)
  window.addEventListener('popstate', onPop)

  const stopBefore = router.beforeEach((_to, from) => {
    if (region.value && !phone()) offsets.set(from.fullPath, region.value.scrollTop)
  })
  const stopAfter = router.afterEach(async (to, from, failure) => {
    if (failure || to.path === from.path) {
      fromHistory = false
      return
    }
    const restore = fromHistory
    fromHistory = false
    await nextTick()
    if (phone()) {
      window.scrollTo(0, 0)
      return
    }
    if (region.value) region.value.scrollTop = restore ? (offsets.get(to.fullPath) ?? 0) : 0
  })

  onUnmounted(() => {
    window.removeEventListener('popstate', onPop)
    stopBefore()
    stopAfter()
  })
}
