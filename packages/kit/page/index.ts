export { default as UiPagePlaceholder } from './UiPagePlaceholder.vue'
export { default as PageHeader, type PageTab } from './PageHeader.vue'
export { default as PageSection } from './PageSection.vue'
export { default as StickyActionBar } from './StickyActionBar.vue'
