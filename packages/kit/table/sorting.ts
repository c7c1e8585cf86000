// Header clicks cycle a column through ascending, descending and back to the
// page's default ordering; the default column itself only flips.

export function toggleOrdering(current: string, key: string, fallback: string): string {
  if (current === key) return `-${key}`
  if (current === `-${key}`) return fallback === `-${key}` ? key : fallback
  return key
}

export function sortDirection(ordering: string, key: string): 'asc' | 'desc' | null {
  const first = ordering.split(',')[0]?.trim() ?? ''
  if (first === key) return 'asc'
  if (first === `-${key}`) return 'desc'
  return null
}

export function pageCount(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / size))
}

export function pageRange(page: number, size: number, total: number): { from: number; to: number } {
  return { from: total === 0 ? 0 : (page - 1) * size + 1, to: Math.min(total, page * size) }
}

/** Rows from the anchor to the clicked row, both included, in either direction. */
export function rangeKeys(keys: readonly string[], anchor: string, clicked: string): string[] | null {
  const a = keys.indexOf(anchor)
  const b = keys.indexOf(clicked)
  if (a < 0 || b < 0) return null
  return keys.slice(Math.min(a, b), Math.max(a, b) + 1)
}

/** Width of a skeleton bar in a plain column, in percent of the cell. */
export function skeletonWidth(rowIndex: number, columnId: string): number {
  return 55 + ((7 * rowIndex + 3 * columnId.length) % 35)
}
