import type { LeadRead } from '../../api/leadRead'

/**
 * What the centre can change on a lead when it is opened: its record, its
 * timeline and its follow-ups. Two reads with the same fingerprint show the
 * person the same lead.
 */
function fingerprint(read: LeadRead): string {
  const { lead } = read
  return JSON.stringify([
    lead.updated_at,
    lead.stage_id,
    lead.owner_id,
    lead.full_name,
    lead.stage_changed_at,
    lead.last_contact_at,
    lead.next_action_at,
    read.activities.map((entry) => entry.id),
    read.tasks.map((task) => [task.id, task.title, task.due_at, task.done_at]),
  ])
}

/**
 * Whether the read that opening a linked lead brought differs from what the
 * desk showed before it: then the panel quietly says the lead was updated
 * from the centre. Without an earlier read there is nothing to compare.
 */
export function updatedFromCentre(before: LeadRead | null | undefined, after: LeadRead): boolean {
  return before != null && before.lead.id === after.lead.id && fingerprint(before) !== fingerprint(after)
}
