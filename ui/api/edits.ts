// What an edit form sends and where it reads from. A list may give a long
// text cut ("…") and names each member it cut in the row's `cut`; such a
// copy is for reading only, so a form reads the record whole before it is
// filled, and a save sends only what the person changed, so that a member the
// form never showed whole is never written back.

/** A row of a list that may give some of its texts cut. */
export interface MaybeCut {
  /** The members the list gave cut in this row; empty or absent when none. */
  cut?: readonly string[] | null
}

/** True when the list gave some text of `row` cut. */
export function isCut(row: MaybeCut): boolean {
  return Array.isArray(row.cut) && row.cut.length > 0
}

/** `row` when the list gave it whole, else the record as `readWhole` reads it. */
export async function wholeRecord<T extends MaybeCut>(row: T, readWhole: () => Promise<T>): Promise<T> {
  return isCut(row) ? readWhole() : row
}

function same(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  return JSON.stringify(a) === JSON.stringify(b)
}

/**
 * The members of `edited` whose values differ from `loaded` (both as the
 * form would send them): what a save of an existing record sends.
 */
export function changedMembers<T extends object>(loaded: T, edited: T): Partial<T> {
  const changed: Partial<T> = {}
  for (const key of Object.keys(edited) as (keyof T)[]) {
    if (!same(loaded[key], edited[key])) changed[key] = edited[key]
  }
  return changed
}

/**
 * What a save of `edited` sends: a new record (no id) whole; an existing one
 * as its id and only the members that differ from the form as it was `loaded`.
 */
export function savedChanges<T extends { id?: number }>(loaded: T, edited: T): T {
  if (edited.id === undefined) return edited
  return { ...changedMembers(loaded, edited), id: edited.id } as T
}
