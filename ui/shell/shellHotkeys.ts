import { onUnmounted, watch, type Ref } from 'vue'
import { useRouter } from 'vue-router'
import { useI18n, useUiStore } from '@kit'
import { registerHotkey } from '../common/hotkeys'
import type { NavEntry } from './nav'
import { usePaletteStore } from './palette'

export interface ShellHotkeyOptions {
  entries: Ref<NavEntry[]>
  canCollapse: () => boolean
}

/**
 * The shell's combinations for the frame's lifetime: mod+k and "/" for the
 * palette, "[" for the side navigation on the desktop, "?" for the list of
 * shortcuts, and one "g" chord per navigation entry with a hotkey, registered
 * again whenever the model (or its language) changes. Each is described for
 * the shortcuts panel.
 */
export function useShellHotkeys({ entries, canCollapse }: ShellHotkeyOptions): void {
  const router = useRouter()
  const palette = usePaletteStore()
  const ui = useUiStore()
  const { t } = useI18n()
  const shell = (key: string) => ({ group: 'shell', description: () => t(key) })
  const fixed = [
    registerHotkey('mod+k', () => palette.toggle(), { allowInInputs: true, allowInDialogs: true, ...shell('shell.shortcuts.palette') }),
    registerHotkey('/', () => palette.show(), shell('shell.shortcuts.search')),
    registerHotkey('[', () => ui.toggleSidebar(), { enabled: canCollapse, ...shell('shell.shortcuts.sidebar') }),
    registerHotkey('?', () => (ui.shortcutsOpen = true), shell('shell.shortcuts.open')),
  ]
  let chords: (() => void)[] = []
  watch(
    () =>
      entries.value
        .filter((entry) => entry.hotkey)
        .map((entry) => `${entry.hotkey}:${entry.path}:${entry.title}`)
        .join(' '),
    () => {
      for (const remove of chords) remove()
      chords = entries.value
        .filter((entry): entry is NavEntry & { hotkey: string } => !!entry.hotkey)
        .map((entry) =>
          registerHotkey(`g ${entry.hotkey}`, () => void router.push(entry.path), {
            group: 'shell',
            description: () => t('shell.shortcuts.goTo', { page: entry.title }),
          }),
        )
    },
    { immediate: true },
  )
  onUnmounted(() => {
    for (const remove of [...fixed, ...chords]) remove()
  })
}
