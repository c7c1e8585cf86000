import { ref, shallowRef, type Ref, type ShallowRef } from 'vue'
import { useI18n } from '@kit'
import { engineApi } from '../api/engineApi'
import type { CatalogEntry } from '../api/types'
import { confirmOnce } from '../common/confirm'
import { IcTrash } from '../common/icons'
import { useSettingsChange } from './queries'

/** A catalog field as text; the engine leaves some of them out. */
export const catalogText = (value: unknown): string => (typeof value === 'string' ? value : '')

/**
 * Adding, editing and deleting in one catalog list: the dialog opens empty or
 * on the chosen entry, and a delete asks first, naming the entry.
 */
export function useCatalogEditing<E extends CatalogEntry>(
  kind: 'courses' | 'sources',
  find: (id: number) => E | undefined,
): {
  dialogOpen: Ref<boolean>
  editing: Ref<E | null>
  openDialog: (id: number | null) => void
  askDelete: (id: number) => Promise<void>
} {
  const { t } = useI18n()
  const confirm = confirmOnce()
  const dialogOpen = ref(false)
  // Vue cannot settle its ref type over a type parameter, so it is named here.
  const editing = shallowRef<E | null>(null) as ShallowRef<E | null>
  function openDialog(id: number | null): void {
    editing.value = id === null ? null : (find(id) ?? null)
    dialogOpen.value = true
  }

  const remove = useSettingsChange((id: number) => engineApi.catalog.remove(kind, id), { success: () => t('crm.common.deleted') })
  async function askDelete(id: number): Promise<void> {
    const answer = await confirm({
      title: t(`crm.settings.${kind}.deleteTitle`, { name: catalogText(find(id)?.name) }),
      confirmLabel: t('common.delete'),
      tone: 'danger',
      icon: IcTrash,
    })
    if (answer && !remove.isPending.value) remove.mutate(id)
  }
  return { dialogOpen, editing, openDialog, askDelete }
}
