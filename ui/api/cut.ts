// What a list says it cut in a row: `cut` names the members whose texts it
// gave shortened, with an ellipsis, to what its page shows; the record's own
// read gives them whole. A row without the member was given whole.

export interface CutMarked {
  cut?: readonly string[]
}

/** Whether the list gave the row's `member` cut. */
export function isCut(row: CutMarked, member: string): boolean {
  return row.cut?.includes(member) ?? false
}
