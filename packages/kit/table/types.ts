export interface TableColumn<R> {
  id: string
  header: string
  value?: (row: R) => unknown
  format?: (value: unknown, row: R) => string
  csv?: (row: R) => unknown
  sortable?: boolean | string
  align?: 'start' | 'center' | 'end'
  numeric?: boolean
  width?: number
  minWidth?: number
  hideable?: boolean
  sticky?: boolean
}
