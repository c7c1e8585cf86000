import type { Component } from 'vue'

export type OptionValue = unknown

export interface PickOption<V = OptionValue> {
  value: V
  label: string
  description?: string
  group?: string
  disabled?: boolean
  keywords?: readonly string[]
  avatar?: { name: string; src?: string }
  icon?: Component
  color?: string
}

export type OptionSource<V = OptionValue> = (query: string, signal: AbortSignal) => Promise<PickOption<V>[]>

export interface OptionGroup<V = OptionValue> {
  name: string | null
  options: PickOption<V>[]
}

/** Groups in the order each first occurs; options without a group form one unnamed group where they first occur. */
export function groupOptions<V>(options: readonly PickOption<V>[]): OptionGroup<V>[] {
  const groups: OptionGroup<V>[] = []
  const byName = new Map<string | null, OptionGroup<V>>()
  for (const option of options) {
    const name = option.group ?? null
    let group = byName.get(name)
    if (!group) {
      group = { name, options: [] }
      byName.set(name, group)
      groups.push(group)
    }
    group.options.push(option)
  }
  return groups
}

/** The option's label, or the value's own text when it was never seen. */
export function labelOf<V>(value: V, seen: Map<V, PickOption<V>>): string {
  return seen.get(value)?.label ?? String(value)
}

/** A trigger's own name (its label, else placeholder, else the default), joined with what is chosen. */
export function triggerName(own: string, chosenText: string | null): string {
  return chosenText ? `${own}, ${chosenText}` : own
}
