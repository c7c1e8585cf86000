import type { App, ComponentPublicInstance } from 'vue'
import { translate } from '@kit'
import { toast } from '../common/toast'

// Where an error arose, as the framework describes it: a readable phrase in
// development builds, "…#runtime-<code>" in production builds.
const BOUNDARY_CODES = new Set(['0', '1', '7', '8', '15'])
const HOOK_CODES = new Set(['sp', 'bc', 'c', 'bm', 'm', 'bu', 'u', 'bum', 'um', 'a', 'da', 'ec', 'rtc', 'rtg'])
const BOUNDARY_PHRASES = /^(setup function|render function|vnode hook|directive hook|component update|(?!transition )[a-zA-Z]+ hook)$/

/**
 * True for errors of a component's setup, drawing or lifecycle steps, which a
 * crash boundary takes; false for handlers, watchers and loaders, which go on to
 * the global handler.
 */
export function isComponentError(info: string): boolean {
  const code = /#runtime-([\w]+)$/.exec(info)?.[1]
  if (code !== undefined) return BOUNDARY_CODES.has(code) || HOOK_CODES.has(code)
  return BOUNDARY_PHRASES.test(info)
}

export function logError(info: string, error: unknown): void {
  console.error(`[corvantis] ${info}`, error)
}

/** Every error that reached the framework unstopped: a console line and one "crash" toast. */
export function installGlobalErrorHandler(app: App): void {
  app.config.errorHandler = (error: unknown, _instance: ComponentPublicInstance | null, info: string) => {
    logError(info, error)
    toast.error(translate('shell.crash.title'), { id: 'crash', description: translate('shell.crash.hint') })
  }
}
