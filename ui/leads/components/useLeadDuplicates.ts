import type { Lead } from '../../api/types'
import { computed, onScopeDispose, ref, toValue, watch, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { useQueryClient } from '@tanstack/vue-query'
import { isCompletePhone } from './leadForm'
import { fetchDuplicateLeads, useDuplicateLeads } from '../queries'

/** What the form shows of a lead that already holds the phone. */
export type DuplicateLead = Pick<Lead, 'id' | 'full_name' | 'stage_name'>

export const DUPLICATE_PAUSE_MS = 300

/**
 * The first lead already holding the typed phone. The register is asked once
 * the number is complete and has rested for a moment; a match shows only while
 * the field still holds the number that was asked about. `checkNow` asks at
 * once (or reuses a fresh answer) for a form about to be sent, and answers the
 * match it then shows; a failed question answers null.
 */
export function useLeadDuplicates(options: { phone: MaybeRefOrGetter<string> }): {
  match: ComputedRef<DuplicateLead | null>
  checkNow: (phone: string) => Promise<DuplicateLead | null>
} {
  const queryClient = useQueryClient()
  const asked = ref('')
  let timer: ReturnType<typeof setTimeout> | undefined
  watch(
    () => toValue(options.phone),
    (phone) => {
      clearTimeout(timer)
      if (!isCompletePhone(phone)) return
      timer = setTimeout(() => (asked.value = phone), DUPLICATE_PAUSE_MS)
    },
    { immediate: true },
  )
  onScopeDispose(() => clearTimeout(timer))

  const found = useDuplicateLeads(asked, () => isCompletePhone(asked.value))
  const match = computed(() => (asked.value !== '' && asked.value === toValue(options.phone) ? (found.data.value?.[0] ?? null) : null))

  async function checkNow(phone: string): Promise<DuplicateLead | null> {
    if (!isCompletePhone(phone)) return null
    clearTimeout(timer)
    asked.value = phone
    try {
      const leads = await fetchDuplicateLeads(queryClient, phone)
      return leads[0] ?? null
    } catch {
      return null
    }
  }
  return { match, checkNow }
}
