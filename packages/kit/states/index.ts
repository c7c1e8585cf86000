export { default as EmptyState } from './EmptyState.vue'
export { default as ErrorState } from './ErrorState.vue'
export { default as SkeletonBlock } from './SkeletonBlock.vue'
export { default as InlineAlert } from './InlineAlert.vue'
