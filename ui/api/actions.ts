import { reactive } from 'vue'
import { defineStore } from 'pinia'
import { useRoute, useRouter } from 'vue-router'

// The dialogs the shell hosts once for the whole interface, and the small
// actions with which any page opens a lead, starts a call or opens a dialog.
// Every opener overwrites all fields, so nothing of an earlier opening survives.

export interface ComposerState {
  open: boolean
  leadId: number | null
  channel: string | null
  templateId: number | null
  body: string
}

export interface NewLeadDialogState {
  open: boolean
  phone: string
}

export interface TaskDialogState {
  open: boolean
  leadId: number | null
  taskId: number | null
}

const closedComposer = (): ComposerState => ({ open: false, leadId: null, channel: null, templateId: null, body: '' })
const closedNewLead = (): NewLeadDialogState => ({ open: false, phone: '' })
const closedTaskDialog = (): TaskDialogState => ({ open: false, leadId: null, taskId: null })

/** The open state and contents of the shell's shared dialogs. */
export const useDialogStore = defineStore('dialogs', () => {
  const composer = reactive(closedComposer())
  const newLeadDialog = reactive(closedNewLead())
  const taskDialog = reactive(closedTaskDialog())

  function $reset(): void {
    Object.assign(composer, closedComposer())
    Object.assign(newLeadDialog, closedNewLead())
    Object.assign(taskDialog, closedTaskDialog())
  }
  return { composer, newLeadDialog, taskDialog, $reset }
})

export function useOpenLead(): (leadId: number) => Promise<unknown> {
  const router = useRouter()
  const route = useRoute()
  return (leadId) => router.push({ query: { ...route.query, lead: String(leadId) } })
}

export function useStartCall(): (leadId: number, scriptId?: number) => Promise<unknown> {
  const router = useRouter()
  return (leadId, scriptId) =>
    router.push({
      path: `/calls/live/${leadId}`,
      query: scriptId !== undefined ? { script: String(scriptId) } : {},
    })
}

export function openComposer(options: { leadId: number | null; channel?: string | null; templateId?: number | null; body?: string }): void {
  Object.assign(useDialogStore().composer, {
    open: true,
    leadId: options.leadId,
    channel: options.channel ?? null,
    templateId: options.templateId ?? null,
    body: options.body ?? '',
  })
}

export function openNewLead(phone = ''): void {
  Object.assign(useDialogStore().newLeadDialog, { open: true, phone })
}

export function openTaskDialog(options: { leadId?: number | null; taskId?: number | null } = {}): void {
  Object.assign(useDialogStore().taskDialog, { open: true, leadId: options.leadId ?? null, taskId: options.taskId ?? null })
}
