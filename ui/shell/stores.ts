import { useUiStore } from '@kit/theme/lookAndFeel'
import { useDialogStore } from '../api/actions'
import { useCrmStore } from '../api/crm'
import { usePaletteStore } from './palette'

/**
 * Puts every store with state back to how a fresh start finds it, so nothing
 * of one person's session (an open dialog, a palette search, a catalogue)
 * is still there for whoever signs in next. Preferences are read again from
 * storage rather than lost.
 */
export function resetStores(): void {
  for (const store of [useCrmStore(), useDialogStore(), usePaletteStore(), useUiStore()]) store.$reset()
}
