import { computed, type ComputedRef } from 'vue'
import { currentLanguage } from '@kit'
import { useCrmStore } from '../api'
import { sampleFamily } from './placeholders'

/** The sample family of the previews, following the catalog, the settings, the user and the language. */
export function useSampleFamily(): ComputedRef<Record<string, string>> {
  const crm = useCrmStore()
  return computed(() =>
    sampleFamily({
      courses: crm.courses,
      centreName: crm.centreName,
      branch: crm.settings?.branch,
      userFullName: crm.user?.full_name,
      lang: currentLanguage(),
    }),
  )
}
