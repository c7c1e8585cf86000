import { presence, type ControlState } from '../field/context'

/**
 * The state a picker's trigger button tells assistive technology and the styles:
 * whether its popover is open, the name it goes by (its field's label when it has
 * one, else its own name with the chosen value), and disabled or invalid.
 */
export function triggerAttrs(control: ControlState, open: boolean, name: string) {
  return {
    'aria-expanded': open,
    'aria-label': control.labelId ? undefined : name,
    'aria-labelledby': control.labelId ? `${control.labelId} ${control.id}` : undefined,
    'aria-describedby': control.describedBy,
    disabled: control.disabled,
    'data-state': open ? 'open' : 'closed',
    'data-invalid': presence(control.invalid),
    'data-disabled': presence(control.disabled),
  }
}
