import { computed, inject, provide, useId, type ComputedRef, type InjectionKey } from 'vue'

// What a FormField tells the one control inside it, so labels, hints and
// errors are wired to the control without the page passing ids around.
export interface FieldContext {
  id: string
  /** Absent when the field shows no label: the control then names itself. */
  labelId: string | undefined
  describedBy: string | undefined
  invalid: boolean
  required: boolean
  group: boolean
}

const FIELD: InjectionKey<ComputedRef<FieldContext>> = Symbol('form-field')

export function provideField(context: ComputedRef<FieldContext>): void {
  provide(FIELD, context)
}

export interface ControlState {
  id: string
  labelId: string | undefined
  describedBy: string | undefined
  invalid: boolean
  required: boolean
  disabled: boolean
}

/**
 * The control's own id wins over the field's, which wins over a fresh one;
 * invalid is either's; disabled is the control's own; required only the field's.
 * Inside a group the controls take no id, label or required from the field.
 */
export function useFieldControl(own: () => { id?: string; invalid?: boolean; disabled?: boolean }): ComputedRef<ControlState> {
  const field = inject(FIELD, null)
  const fresh = useId()
  return computed(() => {
    const props = own()
    const context = field?.value
    const shared = context && !context.group ? context : undefined
    return {
      id: props.id ?? shared?.id ?? fresh,
      labelId: shared?.labelId,
      describedBy: context?.describedBy,
      invalid: !!props.invalid || !!context?.invalid,
      required: !!shared?.required,
      disabled: !!props.disabled,
    }
  })
}

/** Presence attributes for a control's frame: present and empty when true. */
export function presence(value: boolean): '' | undefined {
  return value ? '' : undefined
}

export type ControlSize = 'sm' | 'md' | 'lg'

export function sizeClass(size: ControlSize): string | undefined {
  return size === 'sm' ? 'ui-control-sm' : size === 'lg' ? 'ui-control-lg' : undefined
}

export const ICON_SIZE: Record<ControlSize, number> = { sm: 14, md: 16, lg: 18 }
