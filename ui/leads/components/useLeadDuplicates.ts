import { computed, onScopeDispose, ref, toValue, watch, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { useQuery } from '@tanstack/vue-query'
import { engineApi } from '../../api/engineApi'
import { isCompletePhone } from './leadForm'
import { queryKey } from '../../api/queries'

export interface DuplicateLead {
  id: number
  full_name: string
  stage_name: string
}

export const DUPLICATE_PAUSE_MS = 300
export const DUPLICATE_REUSE_MS = 10_000

/**
 * The first lead already holding the typed phone. The register is asked once
 * the number is complete and has rested for a moment; a match shows only while
 * the field still holds the number that was asked about.
 */
export function useLeadDuplicates(options: { phone: MaybeRefOrGetter<string> }): {
  match: ComputedRef<DuplicateLead | null>
} {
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

  const found = useQuery({
    queryKey: queryKey('leads', 'duplicates', asked),
    queryFn: () => engineApi.leads.duplicates<DuplicateLead[]>(asked.value),
    enabled: computed(() => isCompletePhone(asked.value)),
    staleTime: DUPLICATE_REUSE_MS,
  })
  const match = computed(() =>
    asked.value !== '' && asked.value === toValue(options.phone) ? (found.data.value?.[0] ?? null) : null,
  )
  return { match }
}
