import { onScopeDispose, ref, type Ref } from 'vue'
import { placeAfter } from '../rules'
import type { TranscriptLine } from '../types'
import { createLineQueue, wait } from './lineQueue'

// The conversation on screen: the lines said so far, the family typing before
// its answer, and the hint for the manager. Everything arrives through one
// queue, so the family's answer never shows before the manager's line.

export const TYPING_MS = 1_000

export interface Conversation {
  lines: Ref<TranscriptLine[]>
  hint: Ref<string | null>
  /** The family is typing its answer. */
  listening: Ref<boolean>
  /** Shows a call's conversation from its kept lines, without a hint. */
  begin: (kept: readonly TranscriptLine[]) => void
  /** Adds a line after the one shown above it, on the call's clock. */
  addLine: (line: TranscriptLine) => void
  /** Shows the family typing for a moment, then its line. */
  addFamilyLine: (line: TranscriptLine) => void
  showHint: (text: string) => void
  /** Resolves once everything queued is shown, or after `maxMs` at the latest. */
  settle: (maxMs: number) => Promise<void>
  /** Drops what is still waiting to be shown, and everything later. */
  stop: () => void
}

export interface ConversationOptions {
  /** The call clock's seconds as a line shows: no line is stamped later. */
  clock: () => number
}

export function useConversation(options: ConversationOptions): Conversation {
  const lines = ref<TranscriptLine[]>([])
  const hint = ref<string | null>(null)
  const listening = ref(false)
  const queue = createLineQueue()
  onScopeDispose(() => queue.stop())

  function begin(kept: readonly TranscriptLine[]): void {
    lines.value = [...kept]
    hint.value = null
  }

  function addLine(line: TranscriptLine): void {
    queue.push(() => void lines.value.push(placeAfter(lines.value, line, options.clock())))
  }

  function addFamilyLine(line: TranscriptLine): void {
    queue.push(async () => {
      listening.value = true
      await wait(TYPING_MS)
      listening.value = false
    })
    addLine(line)
  }

  return {
    lines,
    hint,
    listening,
    begin,
    addLine,
    addFamilyLine,
    showHint: (text) => queue.push(() => void (hint.value = text)),
    settle: (maxMs) => queue.drain(maxMs),
    stop: () => queue.stop(),
  }
}
