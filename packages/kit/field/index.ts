export { default as FormField } from './FormField.vue'
export { default as TextInput } from './TextInput.vue'
export { default as TextArea } from './TextArea.vue'
export { default as NumberInput } from './NumberInput.vue'
export { default as PhoneInput } from './PhoneInput.vue'
export { default as CheckBox } from './CheckBox.vue'
export { default as ToggleSwitch } from './ToggleSwitch.vue'
export { default as RadioCards, type RadioCardOption } from './RadioCards.vue'
export { default as SegmentedControl, type SegmentOption } from './SegmentedControl.vue'
export { default as NewPasswordFields } from './NewPasswordFields.vue'
export { useFieldControl, presence, type ControlSize, type ControlState, type FieldContext } from './context'
export {
  acceptsPhoneText,
  clampNumber,
  groupPhone,
  localDigits,
  parseNumberText,
  roundHalfUp,
  stepNumber,
  storedPhone,
} from './numbers'
export { nextChoice } from './roving'
