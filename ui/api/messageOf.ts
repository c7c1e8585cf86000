import { translate } from '@kit'
import { EngineError } from './engine'

/** The engine's own sentence for a failure, else the general one. */
export function messageOf(error: unknown): string {
  return error instanceof EngineError && error.message ? error.message : translate('crm.common.failed')
}
