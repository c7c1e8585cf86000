import { onMounted, onUnmounted, ref, type Ref } from 'vue'
import { BUILD_STAMP } from './version'

export const CHECK_MS = 600_000

export interface VersionCheck {
  stale: Ref<boolean>
  attempt: () => Promise<void>
  reload: () => void
}

/**
 * Whether a newer interface has been published: every ten minutes, and when
 * the page shows again, /version.json is read past every cache; another build
 * stamp than ours makes `stale` true for the rest of the run.
 */
export function createVersionCheck(
  stamp: string = BUILD_STAMP,
  fetcher: typeof fetch = (...args) => fetch(...args),
  now: () => number = Date.now,
): VersionCheck & { lastCheck: { at: number } } {
  const stale = ref(false)
  const lastCheck = { at: now() }

  async function attempt(): Promise<void> {
    if (stale.value || document.visibilityState === 'hidden') return
    if (now() - lastCheck.at < CHECK_MS) return
    lastCheck.at = now()
    try {
      const response = await fetcher(`/version.json?t=${now()}`, { cache: 'no-store' })
      if (!response.ok) return
      const body = (await response.json()) as { build?: unknown }
      const build = body?.build
      if ((typeof build === 'string' || typeof build === 'number') && String(build) !== stamp) stale.value = true
    } catch {
      // Tried again in ten minutes.
    }
  }

  return { stale, attempt, reload: () => window.location.reload(), lastCheck }
}

/** The frame's check: timer and visibility listener end with the component. */
export function useVersionCheck(): VersionCheck {
  const check = createVersionCheck()
  let timer: ReturnType<typeof setInterval> | null = null
  const onVisible = () => {
    if (document.visibilityState === 'visible') void check.attempt()
  }
  onMounted(() => {
    check.lastCheck.at = Date.now()
    timer = setInterval(() => void check.attempt(), CHECK_MS)
    document.addEventListener('visibilitychange', onVisible)
  })
  onUnmounted(() => {
    if (timer !== null) clearInterval(timer)
    document.removeEventListener('visibilitychange', onVisible)
  })
  return check
}
