import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, resetTranslations, useLanguage } from '../i18n/i18n'

/** A fresh store and the English texts, as the kit's tests expect them. */
export async function kitTestSetup(lang: 'en' | 'ru' | 'uz' = 'en'): Promise<void> {
  setActivePinia(createPinia())
  resetTranslations()
  await loadLanguage('en')
  if (lang !== 'en') await loadLanguage(lang)
  useLanguage(lang)
}
