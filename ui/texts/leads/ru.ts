import type en from './en'
import panel from './panel.ru'

export default {
  ...panel,
} satisfies Record<keyof typeof en, string>
