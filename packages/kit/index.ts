// The interface kit: generic components (prefix Ui), reusable logic (prefix
// use), formats, texts, styles and look-and-feel. Nothing here calls the engine.
export * from './format/format'
export * from './format/days'
export * from './format/dates'
export * from './format/clock'
export * from './format/useFormat'
export * from './i18n/compile'
export {
  currentLanguage,
  i18nPlugin,
  loadLanguage,
  registerCatalogueLoader,
  setLanguage,
  translate,
  useI18n,
  useLanguage,
  type Catalogue,
  type CatalogueLoader,
  type I18n,
} from './i18n/i18n'
export * from './storage/storage'
export * from './theme/lookAndFeel'
export * from './icons'
export { default as UiPagePlaceholder } from './page/UiPagePlaceholder.vue'
export * from './display'
export * from './states'
export * from './button'
export * from './chip'
export * from './measure'
export { PageHeader, PageSection, StickyActionBar, type PageTab } from './page'
export * from './overlay'
export * from './field'
export * from './route'
export * from './picker'
export * from './table'
export * from './chart'
export * from './upload'
