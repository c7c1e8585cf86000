import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { useMutation, useQuery, useQueryClient } from '@tanstack/vue-query'
import { useI18n } from '@kit'
import { EngineError, engineApi } from '../api'
import { knownId, queryKey, refresh } from '../api/queries'
import type { Automation, AutomationFields, AutomationRun, RunFilters } from '../api/records/automations'
import { toast } from '../common/toast'

// The automations pages' reads and writes. A write makes stale here what it
// changed, so the list, the runs and the leads it touched read again.

export function useAutomations() {
  return useQuery({ queryKey: queryKey('automations'), queryFn: () => engineApi.automations.list() })
}

/** One automation, found in the list (the engine reads no single one); null reads nothing. */
export function useAutomation(id: MaybeRefOrGetter<number | null>) {
  return useQuery({
    queryKey: queryKey('automations', 'one', id),
    queryFn: async () => {
      const found = (await engineApi.automations.list()).find((automation) => automation.id === toValue(id))
      if (!found) throw new EngineError('not_found', 'That record no longer exists.')
      return found
    },
    enabled: computed(() => toValue(id) !== null),
  })
}

/** A page of runs: `size` of them, and whether runs are left past them. */
export interface RunPage {
  rows: AutomationRun[]
  more: boolean
}

/** Reads `size` runs `filters` choose, with one run more than it shows so that the page knows whether more are left. */
export async function readRunPage(filters: RunFilters, size: number): Promise<RunPage> {
  const rows = await engineApi.automations.runs({ ...filters, limit: size + 1 })
  return { rows: rows.slice(0, size), more: rows.length > size }
}

/** The newest page of the runs `filters` choose; `enabled` holds the read back. */
export function useNewestRuns(filters: MaybeRefOrGetter<RunFilters>, size: number, enabled: MaybeRefOrGetter<boolean> = true) {
  return useQuery({
    queryKey: queryKey('automation-runs', filters, size),
    queryFn: () => readRunPage(toValue(filters), size),
    enabled: computed(() => toValue(enabled)),
  })
}

/** An automation switched on or off, said in a toast. */
export function useToggleAutomation() {
  const { t } = useI18n()
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: ({ id, enabled }: { id: number; enabled: boolean }) => engineApi.automations.toggle(id, enabled),
    onSuccess: (automation) => {
      toast.success(t(automation.enabled ? 'crm.automations.switchedOn' : 'crm.automations.switchedOff', { name: automation.name }))
      void refresh(queryClient, ['automations'])
    },
  })
}

export function useRemoveAutomation() {
  const { t } = useI18n()
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (id: number) => engineApi.automations.remove(id),
    onSuccess: () => {
      toast.success(t('crm.automations.deleted'))
      void refresh(queryClient, ['automations', 'automation-runs'])
    },
  })
}

/**
 * The editor's save: `onSaved` takes the stored automation as the list reads
 * again, `onRefused` the engine's refusal.
 */
export function useSaveAutomation(options: { onSaved: (automation: Automation) => Promise<void>; onRefused: (error: unknown) => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (payload: AutomationFields) => engineApi.automations.save(payload),
    onSuccess: async (automation) => {
      void refresh(queryClient, ['automations'])
      await options.onSaved(automation)
    },
    onError: (error) => options.onRefused(error),
  })
}

/** A test run of the stored automation on one lead: it may change the lead, its follow-ups and the runs. */
export function useTestAutomation(options: { onRun: (run: AutomationRun) => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: ({ id, leadId }: { id: number | null; leadId: number | null }) => engineApi.automations.test(knownId(id), knownId(leadId)),
    onSuccess: (run) => {
      options.onRun(run)
      void refresh(queryClient, ['automations', 'automation-runs', 'lead', 'leads', 'tasks'])
    },
  })
}
