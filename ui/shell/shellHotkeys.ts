import { onUnmounted, watch, type Ref } from 'vue'
import { useRouter } from 'vue-router'
import { useUiStore } from '@kit'
import { registerHotkey } from './hotkeys'
import type { NavEntry } from './nav'
import { usePaletteStore } from './palette'

export interface ShellHotkeyOptions {
  entries: Ref<NavEntry[]>
  canCollapse: () => boolean
}

/**
 * The shell's combinations for the frame's lifetime: mod+k and "/" for the
 * palette, "[" for the side navigation on the desktop, and one "g" chord per
 * navigation entry with a hotkey, registered again whenever the model changes.
 */
export function useShellHotkeys({ entries, canCollapse }: ShellHotkeyOptions): void {
  const router = useRouter()
  const palette = usePaletteStore()
  const ui = useUiStore()
  const fixed = [
    registerHotkey('mod+k', () => palette.toggle(), { allowInInputs: true, allowInDialogs: true }),
    registerHotkey('/', () => palette.show()),
    registerHotkey('[', () => ui.toggleSidebar(), { enabled: canCollapse }),
  ]
  let chords: (() => void)[] = []
  watch(
    () =>
      entries.value
        .filter((entry) => entry.hotkey)
        .map((entry) => `${entry.hotkey}:${entry.path}`)
        .join(' '),
    () => {
      for (const remove of chords) remove()
      chords = entries.value
        .filter((entry): entry is NavEntry & { hotkey: string } => !!entry.hotkey)
        .map((entry) => registerHotkey(`g ${entry.hotkey}`, () => void router.push(entry.path)))
    },
    { immediate: true },
  )
  onUnmounted(() => {
    for (const remove of [...fixed, ...chords]) remove()
  })
}
