export { default as UiChip } from './UiChip.vue'
