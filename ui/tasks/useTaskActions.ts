import { reactive } from 'vue'
import { useQueryClient } from '@tanstack/vue-query'
import { useI18n } from '@kit'
import { engineApi } from '../api/engineApi'
import { confirm } from '../common/confirm'
import { toast } from '../common/toast'
import { refreshTaskCaches } from './taskCache'
import { messageOf } from '../api/messageOf'
import type { Task } from './types'

// Follow-ups being completed, shared by every view that shows a tick, so two
// views of the same follow-up (or two quick clicks) send one completion.
const ticked = reactive(new Set<number>())

export interface TaskActions {
  ticked: ReadonlySet<number>
  complete: (task: Task) => Promise<void>
  reopen: (task: Task) => Promise<void>
  remove: (task: Task) => Promise<void>
  refresh: () => Promise<void>
}

/** Completing, reopening and deleting a follow-up, with their toasts and cache refresh. */
export function useTaskActions(): TaskActions {
  const queryClient = useQueryClient()
  const { t } = useI18n()
  const refresh = () => refreshTaskCaches(queryClient)

  async function reopen(task: Task): Promise<void> {
    try {
      await engineApi.tasks.complete(task.id, false)
      await refresh()
    } catch (error) {
      toast.error(messageOf(error))
    }
  }

  async function complete(task: Task): Promise<void> {
    if (ticked.has(task.id)) return
    ticked.add(task.id)
    try {
      await engineApi.tasks.complete(task.id, true)
      await refresh()
      toast.success(t('crm.tasks.toast.done'), {
        id: `task-done-${task.id}`,
        description: task.title,
        action: { label: t('common.undo'), onClick: () => void reopen(task) },
      })
    } catch (error) {
      toast.error(messageOf(error))
    } finally {
      ticked.delete(task.id)
    }
  }

  async function remove(task: Task): Promise<void> {
    const answer = await confirm({
      title: t('crm.tasks.delete.title'),
      message: t('crm.tasks.delete.text', { title: task.title }),
      confirmLabel: t('common.delete'),
      tone: 'danger',
    })
    if (!answer) return
    try {
      await engineApi.tasks.remove(task.id)
      await refresh()
      toast.success(t('crm.tasks.toast.deleted'))
    } catch (error) {
      toast.error(messageOf(error))
    }
  }

  return { ticked, complete, reopen, remove, refresh }
}
