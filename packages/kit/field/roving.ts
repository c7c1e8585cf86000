/**
 * Arrow keys in a single-choice group: the next or previous enabled option,
 * wrapping around both ends. Returns null for keys that do not move.
 */
export function nextChoice(key: string, current: number, disabled: readonly boolean[]): number | null {
  const forward = key === 'ArrowRight' || key === 'ArrowDown'
  const backward = key === 'ArrowLeft' || key === 'ArrowUp'
  if (!forward && !backward) return null
  const n = disabled.length
  if (n === 0) return null
  let i = current < 0 ? (forward ? -1 : n) : current
  for (let tries = 0; tries < n; tries++) {
    i = (i + (forward ? 1 : -1) + n) % n
    if (!disabled[i]) return i
  }
  return null
}
