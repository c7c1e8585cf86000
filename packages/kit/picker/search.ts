// Search that forgives case, accents and the apostrophes of Uzbek Latin
// writing (o‘, g‘ and the ʼ sign are typed in half a dozen ways).

const MARKS = /[\u0300-\u036f]/g
const APOSTROPHES = /[\u2018\u2019\u02bb\u02bc\u0027\u0060]/g

export function normaliseSearch(text: string, locale?: string): string {
  let lower: string
  try {
    lower = text.toLocaleLowerCase(locale)
  } catch {
    lower = text.toLowerCase()
  }
  return lower.normalize('NFD').replace(MARKS, '').replace(APOSTROPHES, '')
}

export interface Searchable {
  label: string
  description?: string
  keywords?: readonly string[]
}

export function matchesQuery(option: Searchable, query: string, locale?: string): boolean {
  const words = normaliseSearch(query, locale).split(/\s+/).filter(Boolean)
  if (words.length === 0) return true
  const haystack = normaliseSearch([option.label, option.description ?? '', ...(option.keywords ?? [])].join(' '), locale)
  return words.every((word) => haystack.includes(word))
}
