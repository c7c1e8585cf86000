import { afterEach, describe, expect, it, vi } from 'vitest'
import { currentLanguage, loadLanguage, registerCatalogueLoader, resetTranslations, setLanguage, translate } from './i18n'

afterEach(() => {
  resetTranslations()
  localStorage.clear()
})

describe('translate', () => {
  it('falls back to English, then to the key', async () => {
    registerCatalogueLoader((lang) =>
      Promise.resolve(lang === 'en' ? { 'crm.a': 'A in English', 'crm.b': 'B in English' } : { 'crm.a': 'A по-русски', 'crm.b': 7 }),
    )
    await setLanguage('ru', false)
    expect(translate('crm.a')).toBe('A по-русски')
    // a value that is not text counts as missing
    expect(translate('crm.b')).toBe('B in English')
    expect(translate('crm.none')).toBe('crm.none')
  })

  it('uses a number under count in the values to pick the form', async () => {
    registerCatalogueLoader(() => Promise.resolve({ 'crm.leads': '{count} лид | {count} лида | {count} лидов' }))
    await setLanguage('ru', false)
    expect(translate('crm.leads', { count: 22 })).toBe('22 лида')
    expect(translate('crm.leads', undefined, 11)).toBe('11 лидов')
  })

  it('loads the base catalogue', async () => {
    await setLanguage('en', false)
    expect(translate('shell.notFound.title')).toBe('There is nothing at this address')
  })
})

describe('setLanguage', () => {
  it('remembers the language and sets the document language', async () => {
    await setLanguage('uz')
    expect(currentLanguage()).toBe('uz')
    expect(localStorage.getItem('corvantis.language')).toBe('"uz"')
    expect(document.documentElement.lang).toBe('uz')
  })

  it('does not remember when asked not to', async () => {
    await setLanguage('ru', false)
    expect(localStorage.getItem('corvantis.language')).toBeNull()
  })
})

describe('loadLanguage', () => {
  it('runs a successful loader once per language and retries a failed one', async () => {
    const loader = vi
      .fn<(lang: string) => Promise<Record<string, string>>>()
      .mockRejectedValueOnce(new Error('offline'))
      .mockResolvedValue({ 'crm.x': 'x' })
    registerCatalogueLoader(loader)
    await loadLanguage('en')
    await loadLanguage('en')
    await loadLanguage('en')
    expect(loader).toHaveBeenCalledTimes(2)
    expect(translate('crm.x')).toBe('x')
  })
})
