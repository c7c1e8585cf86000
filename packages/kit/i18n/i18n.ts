import { reactive, type App } from 'vue'
import { writePreference } from '../storage/storage'
import { compileText, isLanguage, renderText, type Language, type TextValues } from './compile'

export type Catalogue = Record<string, unknown>
export type CatalogueLoader = (lang: Language) => Promise<Catalogue>

// `version` changes whenever a catalogue is merged, so texts drawn before the
// catalogue arrived are drawn again.
const state = reactive<{ lang: Language; version: number }>({ lang: 'en', version: 0 })
const messages: Record<Language, Record<string, unknown>> = { uz: {}, ru: {}, en: {} }
const baseLoaded = new Set<Language>()
const loaders: { load: CatalogueLoader; done: Set<Language> }[] = []

const baseCatalogues: Record<Language, () => Promise<{ default: Catalogue }>> = {
  uz: () => import('./locales/uz'),
  ru: () => import('./locales/ru'),
  en: () => import('./locales/en'),
}

function merge(lang: Language, catalogue: Catalogue): void {
  Object.assign(messages[lang], catalogue)
  state.version++
}

/** The language in use. */
export function currentLanguage(): Language {
  return state.lang
}

/** Makes a language the one in use for translation, without loading or storing. */
export function useLanguage(lang: Language): void {
  state.lang = lang
}

export function registerCatalogueLoader(load: CatalogueLoader): void {
  loaders.push({ load, done: new Set() })
}

/**
 * Loads the base catalogue once, then every registered loader that has not yet
 * succeeded for the language. Failures are left unmarked and tried again next time.
 */
export async function loadLanguage(lang: Language): Promise<void> {
  if (!baseLoaded.has(lang)) {
    try {
      merge(lang, (await baseCatalogues[lang]()).default)
      baseLoaded.add(lang)
    } catch {
      // Texts fall back to English, or to the key.
    }
  }
  await Promise.all(
    loaders
      .filter((loader) => !loader.done.has(lang))
      .map(async (loader) => {
        try {
          merge(lang, await loader.load(lang))
          loader.done.add(lang)
        } catch {
          // Tried again the next time the language is loaded.
        }
      }),
  )
}

export async function setLanguage(lang: Language, remember = true): Promise<void> {
  await Promise.all([loadLanguage(lang), loadLanguage('en')])
  state.lang = lang
  if (remember) writePreference('language', lang)
  document.documentElement.lang = lang
}

function lookup(key: string): string | undefined {
  const own = messages[state.lang][key]
  if (typeof own === 'string') return own
  const english = messages.en[key]
  return typeof english === 'string' ? english : undefined
}

/**
 * The text of `key` in the language in use (English when missing, the key when
 * missing there too). A number under `count` or `n` in the values, else `count`,
 * picks the plural form.
 */
export function translate(key: string, values?: TextValues, count?: number): string {
  void state.version
  const text = lookup(key)
  if (text === undefined) return key
  let chosen = count
  if (values && !Array.isArray(values)) {
    const named = values as Record<string, unknown>
    if (typeof named.count === 'number') chosen = named.count
    else if (typeof named.n === 'number') chosen = named.n
  }
  return renderText(compileText(text), state.lang, values, chosen)
}

export interface I18n {
  t: typeof translate
  lang: () => Language
}

export function useI18n(): I18n {
  return { t: translate, lang: currentLanguage }
}

/** Puts `$t` on every component, for templates. */
export const i18nPlugin = {
  install(app: App): void {
    app.config.globalProperties.$t = translate
  },
}

declare module 'vue' {
  interface ComponentCustomProperties {
    $t: typeof translate
  }
}

export { isLanguage }
export type { Language }

/** For tests: forget every loaded text and loader. */
export function resetTranslations(): void {
  for (const lang of Object.keys(messages) as Language[]) messages[lang] = {}
  baseLoaded.clear()
  loaders.length = 0
  state.lang = 'en'
  state.version++
}
