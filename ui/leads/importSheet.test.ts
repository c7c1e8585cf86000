import { describe, expect, it } from 'vitest'
import {
  cellTooLong,
  columnMap,
  detectSeparator,
  importPhone,
  matchByName,
  previewCell,
  readSheet,
  SAMPLE_SHEET,
  settleRows,
  splitSheet,
} from './importSheet'

describe('splitting a sheet', () => {
  it.each([
    [
      'plain commas',
      'a,b,c\nd,e,f',
      [
        ['a', 'b', 'c'],
        ['d', 'e', 'f'],
      ],
    ],
    [
      'CR LF and a lone CR end rows',
      'a,b\r\nc,d\re,f',
      [
        ['a', 'b'],
        ['c', 'd'],
        ['e', 'f'],
      ],
    ],
    [
      'a quoted separator and line end',
      '"Karimova, Dilnoza","line one\nline two"\nx,y',
      [
        ['Karimova, Dilnoza', 'line one\nline two'],
        ['x', 'y'],
      ],
    ],
    ['a doubled quote inside quotes', '"say ""hello""",b', [['say "hello"', 'b']]],
    ['a quote inside an unquoted cell stays', 'O"Neil,b', [['O"Neil', 'b']]],
    ['cells are trimmed', '  a ,  " b "  ,c  ', [['a', 'b', 'c']]],
    [
      'empty cells are kept',
      'a,,c\n,,d',
      [
        ['a', '', 'c'],
        ['', '', 'd'],
      ],
    ],
    [
      'rows of empty cells are dropped',
      'a,b\n\n , \r\n\nc,d\n',
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
    [
      'a byte-order mark is dropped',
      '\uFEFFname,phone\nAli,901234567',
      [
        ['name', 'phone'],
        ['Ali', '901234567'],
      ],
    ],
    [
      'semicolons win when more than commas',
      'ism;telefon;kurs\nAli, Vali;901234567;IELTS',
      [
        ['ism', 'telefon', 'kurs'],
        ['Ali, Vali', '901234567', 'IELTS'],
      ],
    ],
    [
      'tabs win over everything',
      'a;b\tc,d\ne;f\tg',
      [
        ['a;b', 'c,d'],
        ['e;f', 'g'],
      ],
    ],
    ['an unclosed quote runs to the end', 'a,"b\nc', [['a', 'b\nc']]],
  ])('%s', (_name, text, rows) => {
    expect(splitSheet(text)).toEqual(rows)
  })

  it.each([
    ['a,b;c', ','],
    ['a;b;c,d', ';'],
    ['a;b,c,d', ','],
    ['a\tb,c;d;e', '\t'],
    ['one cell\nx;y;z', ','],
  ])('the first line %j picks %j', (text, separator) => {
    expect(detectSeparator(text)).toBe(separator)
  })
})

describe('columns, phones and catalog names', () => {
  it('maps the columns of a named header in any order, and others by position', () => {
    expect(columnMap(['Telefon', 'Kurs', 'ISM']).columns).toEqual({
      full_name: 2,
      phone: 0,
      student_name: null,
      course: 1,
      source: null,
      note: null,
    })
    expect(columnMap(['O’quvchi', 'name']).columns.student_name).toBe(0)
    expect(columnMap(['Ali', '901234567'])).toEqual({
      header: false,
      columns: { full_name: 0, phone: 1, student_name: 2, course: 3, source: 4, note: 5 },
    })
  })

  it.each([
    ['90 123 45 67', '+998901234567'],
    ['+998 (90) 123-45-67', '+998901234567'],
    ['8 90 123 45 67', '+998901234567'],
    ['9012345678', null],
    ['1234567', null],
    ['', null],
    ['+7 901 234 56 78', null],
  ])('the phone %j is %j', (cell, stored) => {
    expect(importPhone(cell)).toBe(stored)
  })

  const courses = [
    { id: 1, name: 'General English' },
    { id: 2, name: 'IELTS Intensive' },
    { id: 3, name: 'IELTS' },
    { id: 4, name: 'Kids’ English' },
  ]
  it.each([
    ['ielts', 3],
    ['IELTS Int', 2],
    ['General English B1', 1],
    ["kids' english", 4],
    ['english', 1],
    ['Chess', null],
    ['', null],
  ])('the course cell %j matches %j', (cell, id) => {
    expect(matchByName(cell, courses)?.id ?? null).toBe(id)
  })
})

describe('reading a whole sheet', () => {
  const catalog = { courses: [{ id: 7, name: 'IELTS' }], sources: [{ id: 3, name: 'Instagram' }] }

  it('reads an Uzbek header split on semicolons into full name, phone and course', () => {
    const rows = readSheet('ism;telefon;kurs\nAli Valiyev;8 90 123 45 67;ielts\nBobur;1234567;Chess\n;901112233;', catalog)
    expect(rows.map((row) => [row.fields, row.problem])).toEqual([
      [
        { full_name: 'Ali Valiyev', phone: '+998901234567', contact_kind: 'student', student_name: null, course_id: 7, source_id: null, note: '' },
        null,
      ],
      [{ full_name: 'Bobur', phone: '', contact_kind: 'student', student_name: null, course_id: null, source_id: null, note: '' }, 'phone'],
      [{ full_name: '', phone: '+998901112233', contact_kind: 'student', student_name: null, course_id: null, source_id: null, note: '' }, 'name'],
    ])
    expect(rows[1]?.cells.course).toBe('Chess')
  })

  it('reads the sample sheet as three ready rows, a learner making the contact a parent', () => {
    const rows = readSheet(SAMPLE_SHEET, catalog)
    expect(rows.map((row) => row.problem)).toEqual([null, null, null])
    expect(rows.map((row) => row.fields.contact_kind)).toEqual(['parent', 'student', 'parent'])
    expect(rows[1]?.fields.note).toBe('Wants a trial lesson, Saturday')
    expect(rows[0]?.fields.source_id).toBe(3)
  })

  it('gives nothing for an empty text', () => {
    expect(readSheet('  \n\n', catalog)).toEqual([])
  })
})

describe('settling the rows with the engine’s preview', () => {
  const catalog = { courses: [], sources: [] }
  // Lines 2..8 of the sheet; the rows sent (positions 0..4) are lines 2, 3, 5, 6 and 8.
  const sheet = [
    'name,phone',
    'Aziza,90 111 11 11',
    'Bobur,90 222 22 22',
    ',90 333 33 33',
    'Dilnoza,90 111-11-11',
    'Erkin,90 444 44 44',
    'Farrukh,12345',
    'Gulnora,90 222 22 22',
  ].join('\n')

  it.each<[string, number[], [number, string | null, number?][]]>([
    [
      'nothing known: only the rows read as unusable stay out',
      [],
      [
        [2, null],
        [3, null],
        [4, 'name'],
        [5, null],
        [6, null],
        [7, 'phone'],
        [8, null],
      ],
    ],
    [
      'a number stored before, and later rows repeating an earlier row that goes in or one that is known',
      [1, 2, 4],
      [
        [2, null],
        [3, 'known'],
        [4, 'name'],
        [5, 'repeat', 2],
        [6, null],
        [7, 'phone'],
        [8, 'known'],
      ],
    ],
  ])('%s', (_name, duplicates, expected) => {
    const settled = settleRows(readSheet(sheet, catalog), duplicates)
    expect(settled.map((row) => [row.line, row.leftOut?.reason ?? null, ...(row.leftOut?.reason === 'repeat' ? [row.leftOut.line] : [])])).toEqual(
      expected,
    )
  })

  it('leaves out a row the engine refuses, with its reason, and lets a later repeat of its number in', () => {
    const reason = '`full_name` is longer than 300 characters.'
    const settled = settleRows(readSheet(sheet, catalog), [], [{ row: 0, reason }])
    expect(settled.map((row) => [row.line, row.leftOut])).toEqual([
      [2, { reason: 'refused', text: reason }],
      [3, null],
      [4, { reason: 'name' }],
      [5, null],
      [6, null],
      [7, { reason: 'phone' }],
      [8, null],
    ])
  })
})

describe('a refused row as the preview shows it', () => {
  it.each([
    ['a long name', '`full_name` is longer than 300 characters.', { column: 'full_name', limit: 300 }],
    ['a long note, the limit grouped', '`note` is longer than 2,000 characters.', { column: 'note', limit: 2000 }],
    ['a long learner', '`student_name` is longer than 300 characters.', { column: 'student_name', limit: 300 }],
    ['a field no column fills', '`tags` is longer than 300 characters.', null],
    ['another sentence', 'That stage does not exist.', null],
    ['the sentence with more behind it', '`full_name` is longer than 300 characters. Or not.', null],
  ])('reads %s', (_, reason, expected) => {
    expect(cellTooLong(reason)).toEqual(expected)
  })

  it.each([
    ['a short name, whole', 'Nodira Saidova', 60, 'Nodira Saidova'],
    ['exactly the limit, whole', 'x'.repeat(60), 60, 'x'.repeat(60)],
    ['one past the limit', 'x'.repeat(61), 60, `${'x'.repeat(59)}…`],
    ['five thousand characters', 'Ab '.repeat(1700), 60, `${'Ab '.repeat(20).slice(0, 59).trimEnd()}…`],
    ['letters beyond one unit each are not split', '😀'.repeat(70), 10, `${'😀'.repeat(9)}…`],
  ])('cuts %s', (_, text, max, shown) => {
    const cut = previewCell(text, max)
    expect(cut).toBe(shown)
    expect(Array.from(cut).length).toBeLessThanOrEqual(max)
  })
})
