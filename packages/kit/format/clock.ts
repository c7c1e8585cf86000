import { getCurrentScope, onScopeDispose, readonly, ref, type Ref } from 'vue'

// The shared clock of relative times: one timer for the whole page, running
// only while something shows the time.

export const TICK_MS = 30_000

export function now(): number {
  return Date.now()
}

const current = ref(now())
let users = 0
let timer: ReturnType<typeof setInterval> | undefined

function release(): void {
  users = Math.max(0, users - 1)
  if (users === 0 && timer !== undefined) {
    clearInterval(timer)
    timer = undefined
  }
}

export function useNow(): Readonly<Ref<number>> {
  current.value = now()
  users++
  if (timer === undefined) timer = setInterval(() => (current.value = now()), TICK_MS)
  if (getCurrentScope()) onScopeDispose(release)
  return readonly(current)
}
