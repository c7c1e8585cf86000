// The message format of the interface's texts: plural forms separated by "|"
// (a "\|" is a literal bar), placeholders {name}, {0} and {'literal'}.

export type Language = 'uz' | 'ru' | 'en'

export const LANGUAGES: readonly Language[] = ['uz', 'ru', 'en']

export function isLanguage(value: unknown): value is Language {
  return value === 'uz' || value === 'ru' || value === 'en'
}

type Part = { kind: 'text'; text: string } | { kind: 'named'; name: string } | { kind: 'list'; index: number }

export type CompiledText = Part[][]

const NAMED = /^\s*([A-Za-z_$][\w$]*)\s*$/
const LISTED = /^\s*(\d+)\s*$/
const QUOTED_AHEAD = /^\{\s*'([^']*)'\s*\}/

function splitForms(text: string): string[] {
  const forms: string[] = []
  let current = ''
  let depth = 0
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]
    if (ch === '\\' && text[i + 1] === '|') {
      current += '|'
      i++
    } else if (ch === '{') {
      depth++
      current += ch
    } else if (ch === '}') {
      if (depth > 0) depth--
      current += ch
    } else if (ch === '|' && depth === 0) {
      forms.push(current)
      current = ''
    } else {
      current += ch
    }
  }
  forms.push(current)
  return forms
}

function parseForm(form: string): Part[] {
  const parts: Part[] = []
  let literal = ''
  let i = 0
  while (i < form.length) {
    const open = form.indexOf('{', i)
    const close = open < 0 ? -1 : form.indexOf('}', open)
    if (open < 0 || close < 0) {
      literal += form.slice(i)
      break
    }
    literal += form.slice(i, open)
    const quotedAhead = QUOTED_AHEAD.exec(form.slice(open))
    if (quotedAhead) {
      literal += quotedAhead[1] ?? ''
      i = open + quotedAhead[0].length
      continue
    }
    const inside = form.slice(open + 1, close)
    const named = NAMED.exec(inside)
    const listed = LISTED.exec(inside)
    if (named?.[1] !== undefined || listed?.[1] !== undefined) {
      if (literal) parts.push({ kind: 'text', text: literal })
      literal = ''
      parts.push(named?.[1] !== undefined ? { kind: 'named', name: named[1] } : { kind: 'list', index: Number(listed?.[1]) })
    } else {
      literal += form.slice(open, close + 1)
    }
    i = close + 1
  }
  if (literal) parts.push({ kind: 'text', text: literal })
  return parts
}

const compiled = new Map<string, CompiledText>()

/** Compiles a text once; later calls with the same text reuse the result. */
export function compileText(text: string): CompiledText {
  const known = compiled.get(text)
  if (known) return known
  const raw = splitForms(text)
  const forms = (raw.length > 1 ? raw.map((form) => form.trim()) : raw).map(parseForm)
  compiled.set(text, forms)
  return forms
}

function ruThreeForms(n: number): number {
  const m = Math.abs(n)
  // A fraction takes the form of two, three and four: "1,5 дня".
  if (!Number.isInteger(m)) return 1
  if (m % 10 === 1 && m % 100 !== 11) return 0
  if (m % 10 >= 2 && m % 10 <= 4 && !(m % 100 >= 12 && m % 100 <= 14)) return 1
  return 2
}

/** Index of the plural form for count n among f forms. */
export function pluralIndex(lang: Language, n: number, f: number): number {
  if (f <= 1) return 0
  let index: number
  if (lang === 'ru') {
    if (f === 2) index = n === 1 ? 0 : 1
    else if (f === 3) index = ruThreeForms(n)
    else index = Math.abs(n) === 0 ? 0 : 1 + ruThreeForms(n)
  } else if (f === 3) {
    index = n === 0 ? 0 : n === 1 ? 1 : 2
  } else {
    index = Math.abs(n) === 1 ? 0 : 1
  }
  return Math.min(index, f - 1)
}

export type TextValues = Record<string, unknown> | readonly unknown[]

function written(value: unknown): string {
  if (value === null || value === undefined) return ''
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean' || typeof value === 'bigint') return String(value)
  return JSON.stringify(value) ?? ''
}

/** Fills a compiled text; `count` picks the plural form (first form without one). */
export function renderText(forms: CompiledText, lang: Language, values?: TextValues, count?: number): string {
  const form = forms.length > 1 && count !== undefined ? forms[pluralIndex(lang, count, forms.length)] : forms[0]
  const list = Array.isArray(values) ? (values as readonly unknown[]) : undefined
  const named = !Array.isArray(values) && values ? (values as Record<string, unknown>) : undefined
  let out = ''
  for (const part of form ?? []) {
    if (part.kind === 'text') out += part.text
    else if (part.kind === 'list') out += written(list?.[part.index])
    else if (named && part.name in named) out += written(named[part.name])
    else if (count !== undefined && (part.name === 'n' || part.name === 'count')) out += String(count)
  }
  return out
}
