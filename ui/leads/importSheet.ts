// Turning a pasted or dropped sheet of enquiries into the rows `leads.import`
// takes. Everything here runs on the device, so a row the engine could not use
// (no name, no usable number) is shown and left out instead of being sent.
import type { ImportRefusal } from '../api/records/leads'

export type Separator = '\t' | ';' | ','

/** A tab when the first line holds one; ";" when it has more of them than commas; else ",". */
export function detectSeparator(text: string): Separator {
  const firstLine = text.split(/\r\n|\r|\n/, 1)[0] ?? ''
  if (firstLine.includes('\t')) return '\t'
  const count = (ch: string) => firstLine.split(ch).length - 1
  return count(';') > count(',') ? ';' : ','
}

/**
 * The sheet's rows of trimmed cells. A cell that starts with a double quote is
 * quoted: a doubled quote inside stands for one, and separators and line ends
 * belong to the text until the closing quote. LF, CR LF and a lone CR end a row.
 * A leading byte-order mark is dropped, and rows whose cells are all empty too.
 */
export function splitSheet(input: string, separator: Separator = detectSeparator(input.replace(/^\uFEFF/, ''))): string[][] {
  const text = input.replace(/^\uFEFF/, '')
  const rows: string[][] = []
  let row: string[] = []
  let cell = ''
  let quoted = false
  let atCellStart = true
  const endCell = () => {
    row.push(cell.trim())
    cell = ''
    atCellStart = true
  }
  const endRow = () => {
    endCell()
    if (row.some((value) => value !== '')) rows.push(row)
    row = []
  }
  for (let i = 0; i < text.length; i++) {
    const ch = text[i] as string
    if (quoted) {
      if (ch !== '"') cell += ch
      else if (text[i + 1] === '"') {
        cell += '"'
        i++
      } else quoted = false
      continue
    }
    if (ch === '"' && atCellStart && cell.trim() === '') {
      quoted = true
      atCellStart = false
      cell = ''
    } else if (ch === separator) endCell()
    else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && text[i + 1] === '\n') i++
      endRow()
    } else {
      cell += ch
      if (ch !== ' ' && ch !== '\t') atCellStart = false
    }
  }
  if (cell !== '' || row.length > 0) endRow()
  return rows
}

export const IMPORT_FIELDS = ['full_name', 'phone', 'student_name', 'course', 'source', 'note'] as const
export type ImportField = (typeof IMPORT_FIELDS)[number]

const HEADER_NAMES: Record<ImportField, readonly string[]> = {
  full_name: ['full_name', 'full name', 'name', 'parent', 'contact', 'ism', 'fio', 'имя', 'фио'],
  phone: ['phone', 'tel', 'telephone', 'mobile', 'number', 'telefon', 'телефон'],
  student_name: ['student_name', 'student name', 'student', 'learner', 'child', "o'quvchi", 'ученик'],
  course: ['course', 'kurs', 'курс'],
  source: ['source', 'manba', 'источник'],
  note: ['note', 'notes', 'comment', 'izoh', 'комментарий'],
}

/** Lower case, with the typographic apostrophes and the backtick made plain ones. */
export function plainText(text: string): string {
  return text
    .toLowerCase()
    .replace(/[\u2018\u2019\u02BB\u02BC`]/g, "'")
    .trim()
}

/** Which column each field reads: by header names when the first row is a header, else by position. */
export function columnMap(firstRow: readonly string[]): { header: boolean; columns: Record<ImportField, number | null> } {
  const cells = firstRow.map(plainText)
  const header = cells.some((cell) => HEADER_NAMES.full_name.includes(cell) || HEADER_NAMES.phone.includes(cell))
  const columns = {} as Record<ImportField, number | null>
  IMPORT_FIELDS.forEach((field, position) => {
    if (!header) columns[field] = position
    else {
      const index = cells.findIndex((cell) => HEADER_NAMES[field].includes(cell))
      columns[field] = index >= 0 ? index : null
    }
  })
  return { header, columns }
}

/** The stored form of a sheet's number, or null when it cannot be dialled. */
export function importPhone(cell: string): string | null {
  const digits = cell.replace(/\D/g, '')
  if (digits.length === 9) return `+998${digits}`
  if (digits.length === 12 && digits.startsWith('998')) return `+${digits}`
  if (digits.length === 10 && digits.startsWith('8')) return `+998${digits.slice(1)}`
  return null
}

export interface NamedEntry {
  id: number
  name: string
}

/** The entry a cell names: an equal name, then one either begins the other, then one containing it. */
export function matchByName<E extends NamedEntry>(cell: string, entries: readonly E[]): E | null {
  const wanted = plainText(cell)
  if (wanted === '') return null
  const named = entries.map((entry) => ({ entry, name: plainText(entry.name) }))
  const found =
    named.find(({ name }) => name === wanted) ??
    named.find(({ name }) => name.startsWith(wanted) || wanted.startsWith(name)) ??
    named.find(({ name }) => name.includes(wanted))
  return found?.entry ?? null
}

export interface ImportLead {
  full_name: string
  phone: string
  contact_kind: 'parent' | 'student'
  student_name: string | null
  course_id: number | null
  source_id: number | null
  note: string
}

export interface ImportRow {
  /** The row's place in the sheet from 1, the header row counted. */
  line: number
  fields: ImportLead
  problem: 'name' | 'phone' | null
  /** The cells as typed, for the preview of names the catalog does not know. */
  cells: { phone: string; course: string; source: string }
  courseName: string | null
  sourceName: string | null
}

export interface ImportCatalog {
  courses: readonly NamedEntry[]
  sources: readonly NamedEntry[]
}

/** Every row of the sheet with its fields and its problem, in sheet order. */
export function readSheet(text: string, catalog: ImportCatalog): ImportRow[] {
  const rows = splitSheet(text)
  const first = rows[0]
  if (!first) return []
  const { header, columns } = columnMap(first)
  const firstLine = header ? 2 : 1
  return (header ? rows.slice(1) : rows).map((cells, at) => {
    const cellOf = (field: ImportField) => {
      const index = columns[field]
      return index === null ? '' : (cells[index] ?? '')
    }
    const phone = importPhone(cellOf('phone'))
    const course = matchByName(cellOf('course'), catalog.courses)
    const source = matchByName(cellOf('source'), catalog.sources)
    const fields: ImportLead = {
      full_name: cellOf('full_name'),
      phone: phone ?? '',
      contact_kind: cellOf('student_name') !== '' ? 'parent' : 'student',
      student_name: cellOf('student_name') || null,
      course_id: course?.id ?? null,
      source_id: source?.id ?? null,
      note: cellOf('note'),
    }
    const problem = fields.full_name === '' ? 'name' : phone === null ? 'phone' : null
    return {
      line: firstLine + at,
      fields,
      problem,
      cells: { phone: cellOf('phone'), course: cellOf('course'), source: cellOf('source') },
      courseName: course?.name ?? null,
      sourceName: source?.name ?? null,
    }
  })
}

/** Why a row stays out of the import: read here, or told by the engine's preview. */
export type LeftOut = { reason: 'name' | 'phone' | 'known' } | { reason: 'repeat'; line: number } | { reason: 'refused'; text: string }

export interface SettledRow extends ImportRow {
  leftOut: LeftOut | null
}

/** The rows this side sends to the engine: those without a problem, in sheet order. */
export function rowsToSend<R extends ImportRow>(rows: readonly R[]): R[] {
  return rows.filter((row) => row.problem === null)
}

/**
 * Every row with why it stays out, if it does: no name or no usable phone, or
 * one the engine's preview names as a duplicate (`duplicates`, positions in
 * the rows sent): the repeat of an earlier row that goes in, else a number
 * already in the register; or one it refuses (a cell too long to store) with
 * its reason.
 */
export function settleRows(rows: readonly ImportRow[], duplicates: readonly number[], refused: readonly ImportRefusal[] = []): SettledRow[] {
  const skipped = new Set(duplicates)
  const refusals = new Map(refused.map((refusal) => [refusal.row, refusal.reason]))
  const goingIn = new Map<string, number>()
  const told = new Map<ImportRow, LeftOut>()
  rowsToSend(rows).forEach((row, at) => {
    const earlier = goingIn.get(row.fields.phone)
    const reason = refusals.get(at)
    if (reason !== undefined) told.set(row, { reason: 'refused', text: reason })
    else if (!skipped.has(at)) {
      if (earlier === undefined) goingIn.set(row.fields.phone, row.line)
    } else told.set(row, earlier === undefined ? { reason: 'known' } : { reason: 'repeat', line: earlier })
  })
  return rows.map((row) => ({ ...row, leftOut: row.problem ? { reason: row.problem } : (told.get(row) ?? null) }))
}

/** The fields of a lead a sheet's columns fill, as the engine names them in its refusals. */
const SHEET_COLUMNS = ['full_name', 'phone', 'student_name', 'note'] as const
export type SheetColumn = (typeof SHEET_COLUMNS)[number]
const isSheetColumn = (name: string): name is SheetColumn => (SHEET_COLUMNS as readonly string[]).includes(name)

/** A refusal the dialog can say in the person's words: a cell longer than the register keeps. */
export interface CellTooLong {
  column: SheetColumn
  limit: number
}

/** The engine's "`{field}` is longer than {n} characters." about a column of the sheet, else null. */
export function cellTooLong(reason: string): CellTooLong | null {
  const found = /^`(\w+)` is longer than ([\d,]+) characters\.$/.exec(reason)
  const [, column = '', limit = ''] = found ?? []
  if (!isSheetColumn(column)) return null
  return { column, limit: Number(limit.replace(/,/g, '')) }
}

/**
 * The cell as the preview shows it: whole up to `max` characters, else its
 * first ones and "…". A row is told apart by its line and the start of its
 * name; a name of thousands of characters would only push the reason away.
 */
export function previewCell(text: string, max = 60): string {
  const chars = Array.from(text)
  return chars.length <= max
    ? text
    : `${chars
        .slice(0, max - 1)
        .join('')
        .trimEnd()}…`
}

/** The example the dialog offers while the text area is empty. */
export const SAMPLE_SHEET = [
  IMPORT_FIELDS.join(','),
  'Nodira Saidova,90 123 45 67,Jasur,General English,Instagram,Asked about evening groups',
  'Bekzod Tursunov,+998 (93) 555-12-34,,IELTS,Website,"Wants a trial lesson, Saturday"',
  'Malika Ergasheva,8 97 700 11 22,Sevara,Kids English,Referral,Sister of a current learner',
].join('\n')
