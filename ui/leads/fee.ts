import type { Lead } from '../api/types'

/**
 * The monthly fee a lead shows, or null (a dash) for a lead with neither a
 * course nor a fee of its own: its 0 is no price, not a free course.
 */
export function leadFee(lead: Pick<Lead, 'course_id' | 'value'>): number | null {
  return lead.course_id === null && !lead.value ? null : lead.value
}
