export { default as UiButton } from './UiButton.vue'
export { default as IconButton } from './IconButton.vue'
