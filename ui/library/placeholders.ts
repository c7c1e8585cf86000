import { formatMoney } from '@kit'
import type { Course } from '../api'

// The placeholders writers put in scripts and templates, and the sample family
// the previews fill them with, so a writer sees how a line lands.

export const PLACEHOLDER_KEYS = ['name', 'student', 'course', 'price', 'centre', 'manager'] as const
export type PlaceholderKey = (typeof PLACEHOLDER_KEYS)[number]

export const placeholderHint: Record<PlaceholderKey, string> = {
  name: 'crm.library.placeholder.name',
  student: 'crm.library.placeholder.student',
  course: 'crm.library.placeholder.course',
  price: 'crm.library.placeholder.price',
  centre: 'crm.library.placeholder.centre',
  manager: 'crm.library.placeholder.manager',
}

export function token(key: string): string {
  return `{{${key}}}`
}

const PLACEHOLDER = /\{\{\s*([a-z_]+)\s*\}\}/g

/** Every placeholder whose key has a value is replaced; the others stay as written. */
export function fill(text: string | null | undefined, values: Readonly<Record<string, string>>): string {
  return (text ?? '').replace(PLACEHOLDER, (whole, key: string) => (Object.prototype.hasOwnProperty.call(values, key) ? (values[key] ?? '') : whole))
}

export interface TextRun {
  text: string
  placeholder: boolean
}

/** The text cut into plain runs and placeholders, for highlighting; empty runs are dropped. */
export function split(text: string | null | undefined): TextRun[] {
  const source = text ?? ''
  const runs: TextRun[] = []
  let from = 0
  for (const match of source.matchAll(PLACEHOLDER)) {
    const at = match.index
    if (at > from) runs.push({ text: source.slice(from, at), placeholder: false })
    runs.push({ text: match[0], placeholder: true })
    from = at + match[0].length
  }
  if (from < source.length) runs.push({ text: source.slice(from), placeholder: false })
  return runs
}

export interface SampleSource {
  courses: readonly Pick<Course, 'name' | 'price'>[]
  centreName: string
  branch: unknown
  userFullName: string | null | undefined
  lang: string
}

export const SAMPLE_PRICE = 750_000
const SAMPLE_COURSE = 'IELTS Foundation'

function firstWord(text: string | null | undefined): string {
  return (text ?? '').trim().split(/\s+/)[0] ?? ''
}

/** The made-up family the previews use, with the workspace's own course, centre and manager. */
export function sampleFamily(source: SampleSource): Record<string, string> {
  const course = source.courses[1] ?? source.courses[0]
  const courseName = course?.name ?? SAMPLE_COURSE
  const price = course?.price ?? SAMPLE_PRICE
  return {
    name: 'Redura',
    full_name: 'Redura Vezuvodo',
    student: 'Dezu',
    course: courseName,
    price: formatMoney(price, 'UZS', source.lang),
    centre: source.centreName || 'Corvantis',
    branch: typeof source.branch === 'string' ? source.branch : '',
    manager: firstWord(source.userFullName),
  }
}

export interface Insertion {
  text: string
  caret: number
}

/**
 * The text with `inserted` put in place of the selection [start, end), and the
 * caret right after it; without a selection (null) it goes at the end.
 */
export function insertAt(text: string, inserted: string, start: number | null, end: number | null): Insertion {
  const from = start === null ? text.length : Math.max(0, Math.min(start, text.length))
  const to = end === null ? from : Math.max(from, Math.min(end, text.length))
  return { text: text.slice(0, from) + inserted + text.slice(to), caret: from + inserted.length }
}
