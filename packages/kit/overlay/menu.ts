import type { Component } from 'vue'

// The plain list a DropdownMenu is built from.

export interface MenuActionItem {
  type?: 'item'
  label: string
  description?: string
  icon?: Component
  shortcut?: string
  danger?: boolean
  disabled?: boolean
  onSelect?: () => void
}
export interface MenuSeparator {
  type: 'separator'
}
export interface MenuLabel {
  type: 'label'
  label: string
}
export interface MenuCheckbox {
  type: 'checkbox'
  label: string
  icon?: Component
  checked: boolean
  disabled?: boolean
  onToggle?: (checked: boolean) => void
}
export interface MenuRadio {
  type: 'radio'
  value: string | number | null
  options: { value: string | number; label: string; icon?: Component }[]
  onChange?: (value: string) => void
}
export interface MenuSub {
  type: 'sub'
  label: string
  icon?: Component
  hint?: string
  items: (MenuSeparator | MenuRadio | Pick<MenuActionItem, 'type' | 'label' | 'icon' | 'disabled' | 'onSelect' | 'danger'>)[]
}
export type MenuItem = MenuActionItem | MenuSeparator | MenuLabel | MenuCheckbox | MenuRadio | MenuSub
