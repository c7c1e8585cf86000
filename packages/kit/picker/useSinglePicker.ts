import { computed, ref, toValue, useTemplateRef, type ComputedRef, type MaybeRefOrGetter, type Ref } from 'vue'
import { useI18n } from '../i18n/i18n'
import { useFieldControl, type ControlState } from '../field/context'
import { triggerName } from './options'

// What the single-value choosers (the select box and the combo box) share around
// their `UiPickerShell ref="shell"`: the field wiring, the open state, the
// trigger's name, when the clear button shows, and handing the focus back to
// the trigger once a choice is made.

export interface SinglePickerProps {
  placeholder?: string
  ariaLabel?: string
  clearable: boolean
  id?: string
  invalid?: boolean
  disabled?: boolean
}

export interface SinglePickerOptions {
  props: MaybeRefOrGetter<SinglePickerProps>
  /** The chosen option's label, the value's own text for an unknown one, or null when nothing is chosen. */
  chosenLabel: MaybeRefOrGetter<string | null>
  hasValue: MaybeRefOrGetter<boolean>
}

export interface SinglePicker {
  control: ComputedRef<ControlState>
  open: Ref<boolean>
  placeholderText: ComputedRef<string>
  name: ComputedRef<string>
  canClear: ComputedRef<boolean>
  /** Gives the focus back to the trigger. */
  focusTrigger: () => void
  /** Closes the list and gives the focus back to the trigger. */
  closeList: () => void
  /** Opens the closed list on one of `keys`; true when it did. */
  openOnKey: (event: KeyboardEvent, keys: readonly string[]) => boolean
}

export function useSinglePicker(options: SinglePickerOptions): SinglePicker {
  const { t } = useI18n()
  const control = useFieldControl(() => toValue(options.props))
  const open = ref(false)
  const shell = useTemplateRef<{ focus: () => void }>('shell')
  const placeholderText = computed(() => toValue(options.props).placeholder ?? t('common.select.placeholder'))
  const name = computed(() => triggerName(toValue(options.props).ariaLabel ?? placeholderText.value, toValue(options.chosenLabel)))
  const canClear = computed(() => toValue(options.props).clearable && toValue(options.hasValue) && !control.value.disabled)

  const focusTrigger = () => shell.value?.focus()
  function closeList(): void {
    open.value = false
    focusTrigger()
  }
  function openOnKey(event: KeyboardEvent, keys: readonly string[]): boolean {
    if (open.value || !keys.includes(event.key)) return false
    event.preventDefault()
    open.value = true
    return true
  }

  return { control, open, placeholderText, name, canClear, focusTrigger, closeList, openOnKey }
}
