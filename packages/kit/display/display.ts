// Small pure rules shared by the display pieces, kept apart from the
// components so they can be checked without drawing anything.

export type Tone = 'neutral' | 'primary' | 'success' | 'warning' | 'danger' | 'info'

/** Chart colour 1–7 picked by a case-sensitive hash of the name; never the eighth. */
export function avatarColourIndex(name: string): number {
  let h = 0
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0
  return (Math.abs(h) % 7) + 1
}

export interface ProgressSegment {
  value: number
  label?: string
  color?: string
}

/** Share of the bar, 0–100, for value of max (0 when max is 0). */
export function progressPercent(value: number, max: number): number {
  if (!max || !Number.isFinite(value) || !Number.isFinite(max)) return 0
  return (value / max) * 100
}

export function clampPercent(p: number): number {
  return Math.min(100, Math.max(0, p))
}

/** Each segment's share of the non-negative sum, in percent; a zero sum counts as one. */
export function segmentShares(segments: readonly ProgressSegment[]): number[] {
  const sum = segments.reduce((total, s) => total + Math.max(0, s.value || 0), 0) || 1
  return segments.map((s) => (Math.max(0, s.value || 0) / sum) * 100)
}

const APPLE_NAMES: Record<string, string> = { mod: '⌘', shift: '⇧', alt: '⌥', ctrl: '⌃' }
const OTHER_NAMES: Record<string, string> = { mod: 'Ctrl', shift: 'Shift', alt: 'Alt', ctrl: 'Ctrl' }
const COMMON_NAMES: Record<string, string> = {
  enter: '↵',
  escape: 'Esc',
  esc: 'Esc',
  arrowup: '↑',
  up: '↑',
  arrowdown: '↓',
  down: '↓',
  arrowleft: '←',
  left: '←',
  arrowright: '→',
  right: '→',
  backspace: '⌫',
  tab: 'Tab',
  space: 'Space',
  ' ': 'Space',
}

/** Splits a combination text ("mod+k g l", "shift++") into key names, strokes flattened. */
export function splitKeys(combination: string): string[] {
  const keys: string[] = []
  for (const stroke of combination.split(' ').filter(Boolean)) {
    if (stroke === '+') {
      keys.push('+')
      continue
    }
    const parts = stroke.split('+')
    // "shift++" splits into ["shift", "", ""]: the empty tail stands for the plus key.
    for (let i = 0; i < parts.length; i++) {
      const part = parts[i] as string
      if (part) keys.push(part)
      else if (i === parts.length - 1 && i > 0) keys.push('+')
    }
  }
  return keys
}

export function keyLabel(name: string, apple: boolean): string {
  const lower = name.toLowerCase()
  const named = (apple ? APPLE_NAMES : OTHER_NAMES)[lower] ?? COMMON_NAMES[lower]
  if (named) return named
  if (Array.from(name).length === 1) return name.toUpperCase()
  return name.charAt(0).toUpperCase() + name.slice(1)
}

export function isApplePlatform(): boolean {
  try {
    const nav = navigator as Navigator & { userAgentData?: { platform?: string } }
    return /mac|iphone|ipad|ipod/i.test(nav.userAgentData?.platform ?? nav.platform ?? '')
  } catch {
    return false
  }
}
