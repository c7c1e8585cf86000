import { reactive } from 'vue'

// The toasts the interface shows: at most four, oldest out first, one timer
// each. Showing a toast with the id of a shown one replaces it in place.
// While toasts are held (a live call), news and good news wait and show when
// the hold ends; only a warning or an error about the person's own step shows.

export type ToastTone = 'success' | 'error' | 'info' | 'warning'

export interface ToastAction {
  label: string
  onClick: () => void
}

export interface Toast {
  id: string
  tone: ToastTone
  title: string
  description?: string
  action?: ToastAction
  duration: number
  createdAt: number
}

export interface ToastOptions {
  id?: string
  description?: string
  action?: ToastAction
  duration?: number
  /** Something that happened elsewhere (a new lead, a reply), not an answer to the person's own step. */
  news?: boolean
}

const MAX_TOASTS = 4

export const toasts = reactive<Toast[]>([])
const timers = new Map<string, ReturnType<typeof setTimeout>>()
let counter = 0
let holding = false
const waiting: (() => void)[] = []

/** Holds toasts that can wait (see above), or shows the held ones in order when the hold ends. */
export function holdToasts(hold: boolean): void {
  holding = hold
  if (!hold) for (const showLater of waiting.splice(0)) showLater()
}

function canWait(tone: ToastTone, options: ToastOptions): boolean {
  return options.news === true || tone === 'success' || tone === 'info'
}

function stopTimer(id: string): void {
  const timer = timers.get(id)
  if (timer !== undefined) clearTimeout(timer)
  timers.delete(id)
}

/** Starts (or restarts) the toast's timer with its full duration. */
export function startToastTimer(id: string): void {
  stopTimer(id)
  const shown = toasts.find((entry) => entry.id === id)
  if (shown && shown.duration > 0)
    timers.set(
      id,
      setTimeout(() => dismiss(id), shown.duration),
    )
}

export function pauseToastTimer(id: string): void {
  stopTimer(id)
}

export function dismiss(id: string): void {
  stopTimer(id)
  const index = toasts.findIndex((entry) => entry.id === id)
  if (index >= 0) toasts.splice(index, 1)
}

function show(tone: ToastTone, title: string, options: ToastOptions = {}): string {
  const id = options.id ?? `toast-${++counter}`
  if (holding && canWait(tone, options)) {
    waiting.push(() => show(tone, title, { ...options, id }))
    return id
  }
  const duration = options.duration ?? (options.action ? 5000 : tone === 'error' ? 6000 : 4000)
  const entry: Toast = { id, tone, title, description: options.description, action: options.action, duration, createdAt: Date.now() }
  const index = toasts.findIndex((shown) => shown.id === id)
  if (index >= 0) toasts.splice(index, 1, entry)
  else toasts.push(entry)
  while (toasts.length > MAX_TOASTS) dismiss((toasts[0] as Toast).id)
  startToastTimer(id)
  return id
}

export const toast = {
  success: (title: string, options?: ToastOptions) => show('success', title, options),
  error: (title: string, options?: ToastOptions) => show('error', title, options),
  info: (title: string, options?: ToastOptions) => show('info', title, options),
  warning: (title: string, options?: ToastOptions) => show('warning', title, options),
  dismiss,
}

/** For tests: no toasts, no timers, ids from 1 again. */
export function resetToasts(): void {
  for (const id of timers.keys()) stopTimer(id)
  toasts.splice(0, toasts.length)
  counter = 0
  holding = false
  waiting.length = 0
}
