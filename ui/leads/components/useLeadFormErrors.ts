import { ref, toValue, watch, type MaybeRefOrGetter, type Ref } from 'vue'
import { checkLeadForm, type LeadFormErrors, type LeadFormModel } from './leadForm'

/**
 * The lead form's errors. Nothing shows before the first `check` (a press of
 * the dialog's button); from then on the form is checked again as it is
 * typed, so an error goes away as soon as the field is put right. `reset`
 * starts a new opening of the dialog.
 */
export function useLeadFormErrors(options: { form: MaybeRefOrGetter<LeadFormModel> }): {
  errors: Ref<LeadFormErrors>
  check: () => boolean
  reset: () => void
} {
  const errors = ref<LeadFormErrors>({})
  const checked = ref(false)
  const check = (): boolean => {
    checked.value = true
    errors.value = checkLeadForm(toValue(options.form))
    return Object.keys(errors.value).length === 0
  }
  watch(
    () => toValue(options.form),
    (form) => {
      if (checked.value) errors.value = checkLeadForm(form)
    },
    { deep: true },
  )
  const reset = (): void => {
    checked.value = false
    errors.value = {}
  }
  return { errors, check, reset }
}
