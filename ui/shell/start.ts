import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { VueQueryPlugin } from '@tanstack/vue-query'
import {
  bindLookAndFeel,
  i18nPlugin,
  isLanguage,
  loadLanguage,
  oneOf,
  readPreference,
  registerCatalogueLoader,
  useLanguage,
  writePreference,
  type Language,
} from '@kit'
import { inDesktopWindow } from '../api/engine'
import { loadNamespaces } from '../texts'
import App from './App.vue'
import { installDownloadSaving, suppressContextMenu } from './downloads'
import { installGlobalErrorHandler } from './errors'
import { createQueryClient } from './queryClient'
import { createAppRouter } from './router'

const isStoredLanguage = oneOf<Language>('uz', 'ru', 'en')

/** The language of this run: the address, then the remembered one, then the device's. */
export function chooseLanguage(search: string, remembered: unknown, deviceLanguages: readonly string[]): Language {
  const asked = new URLSearchParams(search).get('lang')
  if (isLanguage(asked)) return asked
  if (isLanguage(remembered)) return remembered
  for (const tag of deviceLanguages) {
    const primary = tag.split('-')[0]?.toLowerCase()
    if (isLanguage(primary)) return primary
  }
  return 'uz'
}

export async function start(): Promise<void> {
  if (readPreference<unknown>('language', null, (value) => typeof value === 'string') === null) {
    writePreference('language', 'en')
  }
  const lang = chooseLanguage(
    window.location.search,
    readPreference<Language | null>('language', null, isStoredLanguage),
    navigator.languages ?? [navigator.language],
  )
  useLanguage(lang)

  if (inDesktopWindow()) {
    suppressContextMenu()
    installDownloadSaving()
  }

  registerCatalogueLoader(loadNamespaces)
  const catalogues = Promise.all([loadLanguage('en'), loadLanguage(lang)]).catch(() => undefined)

  const app = createApp(App)
  app.use(createPinia())
  app.use(i18nPlugin)
  const queryClient = createQueryClient()
  app.use(VueQueryPlugin, { queryClient })
  document.documentElement.lang = lang
  bindLookAndFeel()

  installGlobalErrorHandler(app)

  const router = createAppRouter(queryClient)
  app.use(router)

  // Nothing is drawn before the workspace mode and the session are settled.
  await Promise.allSettled([router.isReady(), catalogues])
  app.mount('#app')
}
