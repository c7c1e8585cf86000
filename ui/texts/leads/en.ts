// The leads texts; filled as the pages of this area are built.
import panel from './panel.en'

export default {
  ...panel,
} as const
