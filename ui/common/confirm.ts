import { reactive, type Component } from 'vue'

// Confirmations before destructive or weighty steps, one dialog at a time:
// an answer settles the promise at once, and the next request shows 220 ms
// later, once the answered dialog has closed.

/** A chip that answers another text than it shows: a stored key, labelled in the reader's language. */
export interface ReasonChip {
  value: string
  label: string
}

export interface ConfirmRequest {
  title: string
  message?: string
  confirmLabel?: string
  cancelLabel?: string
  tone?: 'primary' | 'danger'
  reason?: 'none' | 'optional' | 'required'
  reasonLabel?: string
  reasonPlaceholder?: string
  /** A chip given as a text shows and answers that text. */
  reasonChips?: (string | ReasonChip)[]
  reasonOther?: string
  reasonNotePlaceholder?: string
  icon?: Component
  onConfirm?: (reason: string) => Promise<unknown>
}

export interface ConfirmAnswer {
  reason: string
}

interface Pending {
  number: number
  request: ConfirmRequest
  answered: boolean
  settle: (answer: ConfirmAnswer | null) => void
}

export const LEAVE_MS = 220

export const confirmQueue = reactive<{ pending: Pending[]; asked: boolean }>({ pending: [], asked: false })
let counter = 0

export function confirm(request: ConfirmRequest): Promise<ConfirmAnswer | null> {
  confirmQueue.asked = true
  return new Promise((resolve) => {
    confirmQueue.pending.push({ number: ++counter, request, answered: false, settle: resolve })
  })
}

/**
 * A confirm for one button: while its question is open, asking again (a double
 * click) answers nothing at once instead of queueing the same question twice.
 */
export function confirmOnce(): (request: ConfirmRequest) => Promise<ConfirmAnswer | null> {
  let asking = false
  return async (request) => {
    if (asking) return null
    asking = true
    try {
      return await confirm(request)
    } finally {
      asking = false
    }
  }
}

/** Answers a request once; it leaves the queue when the dialog has had time to close. */
export function answerConfirm(number: number, answer: ConfirmAnswer | null): void {
  const entry = confirmQueue.pending.find((pending) => pending.number === number)
  if (!entry || entry.answered) return
  entry.answered = true
  entry.settle(answer)
  setTimeout(() => {
    const index = confirmQueue.pending.findIndex((pending) => pending.number === number)
    if (index >= 0) confirmQueue.pending.splice(index, 1)
  }, LEAVE_MS)
}

/** A chip as the dialog draws it: what it shows and what it answers. */
export function reasonChip(chip: string | ReasonChip): ReasonChip {
  return typeof chip === 'string' ? { value: chip, label: chip } : chip
}

/** The reason text: the chosen chip (with ": " and the note when written), else the note. */
export function reasonText(chip: string | null, other: string | undefined, note: string): string {
  const trimmed = note.trim()
  if (chip !== null && chip !== other) return trimmed ? `${chip}: ${trimmed}` : chip
  return trimmed
}

/** True when a required reason is missing: no real chip chosen and no note. */
export function reasonMissing(reason: ConfirmRequest['reason'], chip: string | null, other: string | undefined, note: string): boolean {
  return reason === 'required' && (chip === null || chip === other) && note.trim() === ''
}

/** For tests. */
export function resetConfirms(): void {
  confirmQueue.pending.splice(0)
  confirmQueue.asked = false
}
