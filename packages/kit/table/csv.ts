// The CSV of exports: spreadsheet-safe (a leading =, +, -, @, tab or CR that
// is not a plain number gets an apostrophe), quoted where needed, CR LF
// line ends, and a byte order mark so spreadsheets read it as UTF-8.

export interface CsvColumn<R> {
  key: string
  label: string
  value?: (row: R) => unknown
}

export interface CsvOptions {
  delimiter?: string
  bom?: boolean
}

const PLAIN_NUMBER = /^[+-]?\d+(\.\d+)?$/
const FORMULA_START = /^[=+\-@\t\r]/

export function csvText(value: unknown): string {
  if (value === null || value === undefined) return ''
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? '' : value.toISOString()
  if (typeof value === 'object') return JSON.stringify(value)
  return `${value as string}`
}

export function csvCell(value: unknown, delimiter = ','): string {
  let text = csvText(value)
  if (FORMULA_START.test(text) && !PLAIN_NUMBER.test(text)) text = `'${text}`
  if (text.includes(delimiter) || /["\r\n]/.test(text)) text = `"${text.replace(/"/g, '""')}"`
  return text
}

export function toCsv<R>(columns: readonly CsvColumn<R>[], rows: readonly R[], options: CsvOptions = {}): string {
  const delimiter = options.delimiter ?? ','
  const line = (cells: unknown[]) => cells.map((cell) => csvCell(cell, delimiter)).join(delimiter) + '\r\n'
  const read = (column: CsvColumn<R>, row: R) => (column.value ? column.value(row) : (row as Record<string, unknown>)[column.key])
  const body = [line(columns.map((c) => c.label)), ...rows.map((row) => line(columns.map((c) => read(c, row))))].join('')
  return (options.bom === false ? '' : '\ufeff') + body
}

export function safeFileName(name: string, extension: string): string {
  const cleaned = name
    .replace(/[\\/:*?"<>|]+/g, '-')
    .replace(/\s+/g, ' ')
    .trim()
  return `${cleaned || 'export'}.${extension.replace(/^\./, '')}`
}

/** Saves data under a name through a temporary link; the object address is released a second later. */
export function downloadFile(name: string, data: string | Blob, type = 'text/csv;charset=utf-8'): void {
  const blob = typeof data === 'string' ? new Blob([data], { type }) : data
  const url = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = url
  link.download = name
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
  setTimeout(() => URL.revokeObjectURL(url), 1000)
}
