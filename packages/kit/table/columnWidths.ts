// The widths a table's columns are drawn at. Widths a table names are what it
// wants; in a window a little narrower than their sum, a table whose every
// column names one narrows them all alike (down to `SHRINK_FLOOR` of the sum)
// before it starts to scroll sideways, so the last column is not pushed off
// screen for the sake of a few pixels. A table with columns that take the rest
// keeps the named widths exactly.

export const SHRINK_FLOOR = 0.9
/** The width planned for a column that names none. */
export const DEFAULT_COLUMN_WIDTH = 140

export interface SizedColumn {
  width?: number
  minWidth?: number
}

export interface ColumnWidths {
  /** The table's smallest width before it scrolls sideways, in pixels. */
  minWidth: number
  /** The selection column's width, when the table has one. */
  select: string | null
  /** Each column's width, or undefined for a column that takes a share of the rest. */
  columns: (string | undefined)[]
}

export function columnWidths(columns: readonly SizedColumn[], selectWidth: number): ColumnWidths {
  const planned = columns.reduce((sum, column) => sum + (column.width ?? column.minWidth ?? DEFAULT_COLUMN_WIDTH), 0) + selectWidth
  const select = (width: string) => (selectWidth > 0 ? width : null)
  if (!columns.every((column) => column.width !== undefined)) {
    return {
      minWidth: planned,
      select: select(`${selectWidth}px`),
      columns: columns.map((column) => (column.width !== undefined ? `${column.width}px` : undefined)),
    }
  }
  const share = (width: number) => `${((width / planned) * 100).toFixed(3)}%`
  return {
    minWidth: Math.round(planned * SHRINK_FLOOR),
    select: select(share(selectWidth)),
    columns: columns.map((column) => share(column.width ?? 0)),
  }
}
