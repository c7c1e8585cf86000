// The live call shows the conversation through one queue of small tasks run
// one after another, so the family's answer never shows before the manager's
// line. Tasks queued after the page is left are dropped.

export type LineTask = () => void | Promise<void>

export interface LineQueue {
  push: (task: LineTask) => void
  /** Resolves once the queue is empty, or after `maxMs` at the latest. */
  drain: (maxMs: number) => Promise<void>
  /** Drops what is waiting and every later task. */
  stop: () => void
}

export function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

export function createLineQueue(): LineQueue {
  let tail: Promise<void> = Promise.resolve()
  let pending = 0
  let stopped = false

  function push(task: LineTask): void {
    if (stopped) return
    pending++
    tail = tail
      .then(async () => {
        if (!stopped) await task()
      })
      .catch(() => undefined)
      .finally(() => {
        pending--
      })
  }

  async function drain(maxMs: number): Promise<void> {
    if (pending === 0) return
    await Promise.race([tail, wait(maxMs)])
  }

  return {
    push,
    drain,
    stop: () => {
      stopped = true
    },
  }
}
