import { toValue, type MaybeRefOrGetter } from 'vue'
import { useMutation, useQueryClient } from '@tanstack/vue-query'
import { useI18n } from '@kit'
import { useCrmStore } from '../../api/crm'
import { engineApi } from '../../api/engineApi'
import type { LeadFields } from '../../api/records/leads'
import { type QueryGroup, queryKey, refresh as refreshQueries } from '../../api/queries'
import { toast } from '../../common/toast'
import { REFRESH_AFTER } from './leadPanel'
import type { StageMove } from './stageMove'

/** A `leads.update` patch and the toast that reports it. */
export interface LeadPatch {
  patch: LeadFields
  done?: { title: string; id?: string }
  groups?: readonly QueryGroup[]
}

/**
 * Every change the lead panel makes to its lead. Each refreshes the cached
 * lead, the lead lists and whatever else the change shows up in; failures
 * reach the query cache's own error toast.
 */
export function useLeadChanges(options: { leadId: MaybeRefOrGetter<number> }) {
  const { t } = useI18n()
  const crm = useCrmStore()
  const queryClient = useQueryClient()
  const id = () => toValue(options.leadId)
  const refresh = (groups: readonly QueryGroup[]) => void refreshQueries(queryClient, groups)

  const move = useMutation({
    mutationFn: (change: StageMove) => engineApi.leads.move(id(), change.stageKey, change.lostReason ?? undefined),
    onSuccess: (lead) => {
      toast.success(t('crm.lead.moved', { stage: lead.stage_name }))
      refresh(REFRESH_AFTER.move)
    },
  })

  const assign = useMutation({
    mutationFn: (ownerId: number | null) => engineApi.leads.assign([id()], ownerId),
    onSuccess: (_reply, ownerId) => {
      toast.success(ownerId === null ? t('crm.lead.owner.unassigned') : t('crm.lead.owner.assigned', { name: crm.memberName(ownerId) }))
      refresh(REFRESH_AFTER.owner)
    },
  })

  const update = useMutation({
    mutationFn: (change: LeadPatch) => engineApi.leads.update(id(), change.patch),
    onSuccess: (_reply, change) => {
      if (change.done) toast.success(change.done.title, change.done.id ? { id: change.done.id } : undefined)
      refresh(change.groups ?? REFRESH_AFTER.edit)
    },
  })

  const note = useMutation({
    mutationFn: (body: string) => engineApi.leads.note(id(), body),
    onSuccess: () => refresh(REFRESH_AFTER.note),
  })

  const completeTask = useMutation({
    mutationFn: (taskId: number) => engineApi.tasks.complete(taskId, true),
    onSuccess: () => {
      toast.success(t('crm.lead.tasks.doneToast'))
      refresh(REFRESH_AFTER.taskDone)
    },
  })

  const remove = useMutation({
    mutationFn: () => engineApi.leads.remove([id()]),
    onSuccess: () => {
      toast.success(t('crm.lead.delete.done'))
      queryClient.removeQueries({ queryKey: queryKey('lead', id()) })
      refresh(REFRESH_AFTER.delete)
    },
  })

  return { move, assign, update, note, completeTask, remove }
}

export type LeadChanges = ReturnType<typeof useLeadChanges>
