import type en from './en'
import panel from './panel.uz'

export default {
  ...panel,
} satisfies Record<keyof typeof en, string>
