import { onMounted, onUnmounted, shallowRef } from 'vue'
import { isApplePlatform } from '@kit/display/display'

// One key listener on the window, one- and two-stroke combinations ("g l"),
// matched by key value when it is plain ASCII and by the physical key
// otherwise, so the same combinations work on Russian and other layouts.

export interface HotkeyOptions {
  enabled?: () => boolean
  allowInInputs?: boolean
  allowInDialogs?: boolean
  preventDefault?: boolean
  /** `page` for a page's own combination (tried first); anything else is the shell's. */
  group?: string
  /** What the combination does, in the person's language when read: listed in the shortcuts panel. */
  description?: () => string
}

export interface Stroke {
  key: string
  mod: boolean
  shift: boolean
  alt: boolean
}

interface Registration {
  id: number
  combo: string
  strokes: Stroke[]
  handler: (event: KeyboardEvent) => void
  options: HotkeyOptions
  page: boolean
}

export interface HotkeyDescription {
  id: number
  combo: string
  description: () => string
  group: string
  /** When given, the combination works only while this holds (the side navigation's, on a desktop). */
  enabled?: () => boolean
}

/** The subset of a key press the engine reads. */
export type KeyPress = Pick<
  KeyboardEvent,
  'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'repeat' | 'isComposing' | 'defaultPrevented'
> & { preventDefault?: () => void }

const SECOND_STROKE_MS = 1_000

// The punctuation keys by physical position: unshifted and shifted character.
const PUNCTUATION: Record<string, [string, string]> = {
  BracketLeft: ['[', '{'],
  BracketRight: [']', '}'],
  Slash: ['/', '?'],
  Comma: [',', '<'],
  Period: ['.', '>'],
  Semicolon: [';', ':'],
  Quote: ["'", '"'],
  Backquote: ['`', '~'],
  Minus: ['-', '_'],
  Equal: ['=', '+'],
}

// What a US keyboard types with shift held: for these the shift state is not compared.
const SHIFTED = new Set(['!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '?', '{', '}', '<', '>', ':', '"', '~', '_', '+'])

function parseStroke(text: string): Stroke {
  const stroke: Stroke = { key: '', mod: false, shift: false, alt: false }
  if (text === '+') return { ...stroke, key: '+' }
  const parts = text.toLowerCase().split('+')
  // "shift++": the empty tail is the plus key.
  let key = parts.pop() ?? ''
  if (key === '' && parts.length > 0 && parts[parts.length - 1] === '') {
    parts.pop()
    key = '+'
  }
  for (const part of parts) {
    if (part === 'mod') stroke.mod = true
    else if (part === 'shift') stroke.shift = true
    else if (part === 'alt') stroke.alt = true
  }
  stroke.key = key === 'space' ? ' ' : key
  return stroke
}

/** A combination text as its strokes: one, or two separated by blanks. */
export function parseCombo(combo: string): Stroke[] {
  return combo.trim().split(/\s+/).filter(Boolean).map(parseStroke)
}

function punctuationOf(press: KeyPress): string | undefined {
  const pair = PUNCTUATION[press.code]
  return pair ? pair[press.shiftKey ? 1 : 0] : undefined
}

/** The key name of a press: the ASCII key value, else the physical key, else the key value. */
export function keyName(press: KeyPress): string {
  const key = press.key ?? ''
  const single = key.length === 1
  if ((single && key >= ' ' && key <= '~') || key.length > 1) return key.toLowerCase()
  const code = press.code ?? ''
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase()
  if (/^Digit[0-9]$/.test(code)) return code.slice(5)
  return punctuationOf(press) ?? key.toLowerCase()
}

export function strokeMatches(stroke: Stroke, press: KeyPress, apple: boolean = isApplePlatform()): boolean {
  const name = keyName(press)
  const keyOk = stroke.key === name || (stroke.key.length === 1 && !/[a-z0-9]/.test(stroke.key) && stroke.key === punctuationOf(press))
  if (!keyOk) return false
  const mod = apple ? press.metaKey : press.ctrlKey
  const other = apple ? press.ctrlKey : press.metaKey
  if (stroke.mod !== mod || other) return false
  if (stroke.alt !== press.altKey) return false
  return SHIFTED.has(stroke.key) || stroke.shift === press.shiftKey
}

const NOT_TYPING = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'])

function focusInField(): boolean {
  const element = document.activeElement as HTMLElement | null
  if (!element) return false
  const tag = element.tagName
  if (tag === 'TEXTAREA' || tag === 'SELECT' || element.isContentEditable) return true
  if (tag === 'INPUT') return !NOT_TYPING.has(((element as HTMLInputElement).type || 'text').toLowerCase())
  return false
}

function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]') !== null
}

let registrations: Registration[] = []
const descriptions = shallowRef<HotkeyDescription[]>([])
let nextId = 1
let installed = false
let waiting: { key: string; at: number } | null = null

function allowed(registration: Registration, press: KeyPress): boolean {
  const { options } = registration
  if (options.enabled && !options.enabled()) return false
  if (!options.allowInInputs && focusInField()) return false
  if (!options.allowInDialogs && (dialogOpen() || press.defaultPrevented)) return false
  return true
}

// Page combinations first, then the shell's; the latest registration first within each.
function ordered(): Registration[] {
  return [...registrations].sort((a, b) => Number(b.page) - Number(a.page) || b.id - a.id)
}

function run(registration: Registration, press: KeyPress): void {
  if (registration.options.preventDefault !== false) press.preventDefault?.()
  registration.handler(press as KeyboardEvent)
}

/** Reads one key press; exported for tests, installed on the window by the first registration. */
export function handleKeyPress(press: KeyPress, now: number = Date.now()): void {
  if (press.isComposing || press.repeat) return
  const candidates = ordered()
  if (waiting && now - waiting.at <= SECOND_STROKE_MS) {
    const first = waiting.key
    waiting = null
    const second = candidates.find(
      (entry) =>
        entry.strokes.length === 2 && entry.strokes[0]?.key === first && strokeMatches(entry.strokes[1] as Stroke, press) && allowed(entry, press),
    )
    if (second) {
      run(second, press)
      return
    }
  }
  waiting = null
  const single = candidates.find((entry) => entry.strokes.length === 1 && strokeMatches(entry.strokes[0] as Stroke, press) && allowed(entry, press))
  if (single) {
    run(single, press)
    return
  }
  const starts = candidates.some((entry) => entry.strokes.length === 2 && strokeMatches(entry.strokes[0] as Stroke, press) && allowed(entry, press))
  if (starts) waiting = { key: keyName(press), at: now }
}

function onKeydown(event: KeyboardEvent): void {
  handleKeyPress(event)
}

/** Adds a combination; gives back the function that removes it. */
export function registerHotkey(combo: string, handler: (event: KeyboardEvent) => void, options: HotkeyOptions = {}): () => void {
  if (!installed && typeof window !== 'undefined') {
    window.addEventListener('keydown', onKeydown)
    installed = true
  }
  const id = nextId++
  registrations.push({ id, combo, strokes: parseCombo(combo), handler, options, page: options.group === 'page' })
  if (options.description)
    descriptions.value = [
      ...descriptions.value,
      { id, combo, description: options.description, group: options.group ?? 'page', enabled: options.enabled },
    ]
  return () => {
    registrations = registrations.filter((entry) => entry.id !== id)
    descriptions.value = descriptions.value.filter((entry) => entry.id !== id)
  }
}

/** The component-bound form: registered while the component is mounted. */
export function useHotkey(combo: string, handler: (event: KeyboardEvent) => void, options: HotkeyOptions = {}): void {
  let remove: (() => void) | null = null
  onMounted(() => (remove = registerHotkey(combo, handler, options)))
  onUnmounted(() => remove?.())
}

/** The combinations registered with a description, for a shortcuts list; reactive. */
export function describedHotkeys(): readonly HotkeyDescription[] {
  return descriptions.value
}

/** For tests: no registrations and nothing waiting. */
export function resetHotkeys(): void {
  registrations = []
  descriptions.value = []
  waiting = null
}
