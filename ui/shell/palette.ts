import type { Lead } from '../api/types'
import { ref, type Component } from 'vue'
import { defineStore } from 'pinia'

export interface Command {
  id: string
  title: string
  subtitle?: string
  keywords?: string
  section: string
  icon?: Component
  person?: string
  run: () => void
}

export interface CommandSection {
  section: string
  commands: Command[]
}

export const PALETTE_LIMIT = 40

/** The palette's open state and the text its search box starts with. */
export const usePaletteStore = defineStore('palette', () => {
  const open = ref(false)
  const initialQuery = ref('')

  function show(query = ''): void {
    initialQuery.value = query
    open.value = true
  }
  function hide(): void {
    open.value = false
  }
  function toggle(): void {
    if (open.value) hide()
    else show()
  }
  function $reset(): void {
    open.value = false
    initialQuery.value = ''
  }
  return { open, initialQuery, show, hide, toggle, $reset }
})

/**
 * The commands a search text keeps: with no word every command that is not a
 * person; otherwise those whose title, subtitle, keywords and section hold
 * every word. At most 40, in list order.
 */
export function filterCommands(commands: readonly Command[], text: string): Command[] {
  const words = text.trim().toLowerCase().split(/\s+/).filter(Boolean)
  const kept =
    words.length === 0
      ? commands.filter((command) => !command.person)
      : commands.filter((command) => {
          const haystack = [command.title, command.subtitle ?? '', command.keywords ?? '', command.section].join(' ').toLowerCase()
          return words.every((word) => haystack.includes(word))
        })
  return kept.slice(0, PALETTE_LIMIT)
}

/** Commands grouped by section, the groups in the order of their first command. */
export function groupBySection(commands: readonly Command[]): CommandSection[] {
  const groups: CommandSection[] = []
  for (const command of commands) {
    let group = groups.find((entry) => entry.section === command.section)
    if (!group) {
      group = { section: command.section, commands: [] }
      groups.push(group)
    }
    group.commands.push(command)
  }
  return groups
}

/** What a palette command reads of a lead. */
export type PaletteLead = Pick<Lead, 'id' | 'full_name'> & Partial<Pick<Lead, 'phone' | 'student_name' | 'stage_name' | 'course_name'>>

/** One palette command per lead: name, stage and course, phone and student searchable. */
export function leadCommands(leads: readonly PaletteLead[], section: string, open: (id: number) => void): Command[] {
  return leads.map((lead) => ({
    id: `lead:${lead.id}`,
    title: lead.full_name,
    subtitle: [lead.stage_name, lead.course_name].filter((part): part is string => !!part).join(' · '),
    section,
    person: lead.full_name,
    keywords: `${lead.phone ?? ''} ${lead.student_name ?? ''}`,
    run: () => open(lead.id),
  }))
}
