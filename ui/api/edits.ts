// What an edit form sends and where it reads from. A list may give a long
// text cut ("…") and names each member it cut in the row's `cut`; such a
// copy is for reading only, so a form reads the record whole before it is
// filled, and a save sends only what the person changed, so that a member the
// form never showed whole is never written back.
import { isCut, type CutMarked } from './cut'

/** A row of a list that may give some of its texts cut. */
export type MaybeCut = CutMarked
export { isCut }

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
