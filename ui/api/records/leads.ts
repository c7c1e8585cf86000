import type { Lead } from '../types'

// What the lead operations answer besides a lead or a page of leads.

/** A tag and how many leads carry it, most used first. */
export interface TagCount {
  tag: string
  count: number
}

/** How many leads a bulk operation changed. */
export interface Changed {
  changed: number
}

/** How many rows an import created and how many it passed over. */
export interface ImportReply {
  created: number
  skipped: number
}

/** The new lead and the leads that already hold its phone. */
export interface CreatedLead {
  lead: Lead
  duplicates: Lead[]
}
