// The note a page leaves in the browser's storage when it goes away mid-call
// (closed, reloaded), read by the next page that starts a call. It has no
// other imports, so that the browser tests' harness can name the same key.

/** Where a page that goes away mid-call leaves its call's id, for the next page that starts a call. */
export const LEFT_CALL_KEY = 'corvantis.crm.left-call'

// The call a closed or reloaded page left open, taken once: the next start
// (in the reloaded page, or in any other window of this browser) replaces it
// rather than being refused by it, whether or not the page's own give-back
// reached the engine as it went.
export function takeLeftCall(): number | undefined {
  try {
    const kept = window.localStorage.getItem(LEFT_CALL_KEY)
    window.localStorage.removeItem(LEFT_CALL_KEY)
    const id = Number(kept)
    return kept && Number.isSafeInteger(id) && id > 0 ? id : undefined
  } catch {
    return undefined
  }
}

export function leaveCall(id: number): void {
  try {
    window.localStorage.setItem(LEFT_CALL_KEY, String(id))
  } catch {
    // Without the browser's storage the call is still given back to the engine as the page goes.
  }
}
