export { default as FileDrop } from './FileDrop.vue'
export { acceptsFile, sortFiles, type FileRules, type Refusal } from './files'
