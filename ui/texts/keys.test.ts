import { describe, expect, it } from 'vitest'
import type { Catalogue } from '@kit'
import { NAMESPACES } from './index'

// Every text exists in every language: a key the English catalogue has and
// Russian or Uzbek lacks shows its bare name on the page, and a key only a
// translation has is a leftover nobody reads. Compared per file, so a text
// that moved to another area in one language only is caught too.

const LANGUAGES = ['en', 'ru', 'uz'] as const
const desk = import.meta.glob<{ default: Catalogue }>('./*/*.ts', { eager: true })
const kit = import.meta.glob<{ default: Catalogue }>('../../packages/kit/i18n/locales/*.ts', { eager: true })

function keysOf(catalogues: Record<string, { default: Catalogue }>, path: string): string[] {
  const catalogue = catalogues[path]
  if (!catalogue) throw new Error(`no catalogue at ${path}`)
  return Object.keys(catalogue.default).sort()
}

const sets: [string, (lang: string) => string[]][] = [
  ...NAMESPACES.map((name): [string, (lang: string) => string[]] => [name, (lang) => keysOf(desk, `./${name}/${lang}.ts`)]),
  ['the kit', (lang) => keysOf(kit, `../../packages/kit/i18n/locales/${lang}.ts`)],
]

describe.each(sets)('the texts of %s', (_, keys) => {
  it.each(LANGUAGES.filter((lang) => lang !== 'en'))('hold the same keys in %s as in English', (lang) => {
    const english = keys('en')
    const translated = keys(lang)
    expect(english.length).toBeGreaterThan(0)
    const missing = english.filter((key) => !translated.includes(key))
    const extra = translated.filter((key) => !english.includes(key))
    expect({ missing, extra }).toEqual({ missing: [], extra: [] })
  })
})
