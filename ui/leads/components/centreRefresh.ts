import { ref, watch, type Ref } from 'vue'
import type { LeadRead } from '../../api/leadRead'

export interface CentreMarkOptions {
  /** The read the panel shows now (the cache's, then each fresh one). */
  read: () => LeadRead | undefined
  /** True while a read is on its way. */
  fetching: () => boolean
  /** The read the cache held before the panel opened, if any. */
  earlier: LeadRead | undefined
}

/**
 * Whether the panel quietly says the lead was updated from the centre.
 * Opening a lead on a linked desk refreshes it from the centre before the
 * engine reads it, and that read says whether the refresh changed the lead.
 * Only the first read the opening brings counts: later reads follow the
 * person's own changes or another window's, and a read cached from before
 * the panel opened did not come with this opening.
 */
export function useCentreMark(options: CentreMarkOptions): Ref<boolean> {
  const marked = ref(false)
  let decided = false
  watch(
    () => [options.read(), options.fetching()] as const,
    ([read, fetching]) => {
      if (decided || fetching || !read || read === options.earlier) return
      marked.value = read.updated_from_centre === true
      decided = true
    },
    { immediate: true },
  )
  return marked
}
