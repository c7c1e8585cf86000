// What a list says it cut in a row: `cut` names the members whose texts it
// gave shortened, with an ellipsis, to what its page shows; the record's own
// read gives them whole. A row without the member was given whole.

export interface CutMarked {
  /** The members the list gave cut in this row; empty or absent when none. */
  cut?: readonly string[] | null
}

/** Whether the list gave the row's `member` cut, or any of its texts when no member is named. */
export function isCut(row: CutMarked, member?: string): boolean {
  if (!Array.isArray(row.cut)) return false
  return member === undefined ? row.cut.length > 0 : row.cut.includes(member)
}
