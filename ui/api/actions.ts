import { reactive } from 'vue'
import { useRoute, useRouter } from 'vue-router'

// The dialogs the shell hosts once for the whole interface, and the small
// actions with which any page opens a lead, starts a call or opens a dialog.
// Every opener overwrites all fields, so nothing of an earlier opening survives.

export const composer = reactive({
  open: false,
  leadId: null as number | null,
  channel: null as string | null,
  templateId: null as number | null,
  body: '',
})

export const newLeadDialog = reactive({ open: false, phone: '' })

export const taskDialog = reactive({
  open: false,
  leadId: null as number | null,
  taskId: null as number | null,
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

export function openComposer(options: {
  leadId: number | null
  channel?: string | null
  templateId?: number | null
  body?: string
}): void {
  Object.assign(composer, {
    open: true,
    leadId: options.leadId,
    channel: options.channel ?? null,
    templateId: options.templateId ?? null,
    body: options.body ?? '',
  })
}

export function openNewLead(phone = ''): void {
  Object.assign(newLeadDialog, { open: true, phone })
}

export function openTaskDialog(options: { leadId?: number | null; taskId?: number | null } = {}): void {
  Object.assign(taskDialog, { open: true, leadId: options.leadId ?? null, taskId: options.taskId ?? null })
}
