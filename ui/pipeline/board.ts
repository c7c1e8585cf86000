import type { Lead, Stage } from '../api/types'

// What the pipeline shows: the three lead lists joined into cards, the
// client-side filters, each column's order and count, the time-in-stage chip
// and the four figures.

export interface BoardFilters {
  courseId: number | null
  search: string
}

/** The shown cards: open, won, lost in that order, each lead once, a pending move drawn in its target stage. */
export function joinCards(
  lists: readonly (readonly Lead[] | undefined)[],
  pending: ReadonlyMap<number, Stage>,
  filters: BoardFilters,
  nowIso: string,
): Lead[] {
  const seen = new Set<number>()
  const cards: Lead[] = []
  for (const list of lists) {
    for (const lead of list ?? []) {
      if (seen.has(lead.id)) continue
      seen.add(lead.id)
      const target = pending.get(lead.id)
      const card = target ? movedTo(lead, target, nowIso) : lead
      if (passes(card, filters)) cards.push(card)
    }
  }
  return cards
}

function movedTo(lead: Lead, stage: Stage, nowIso: string): Lead {
  return {
    ...lead,
    stage_key: stage.key,
    stage_name: stage.name,
    stage_kind: stage.kind,
    stage_color: typeof stage.color === 'string' ? stage.color : lead.stage_color,
    stage_changed_at: nowIso,
  }
}

function digitsOf(text: string | null | undefined): string {
  return (text ?? '').replace(/\D/g, '')
}

/** The search: name, learner, course and tags contain the text, or three digits or more occur in the phone. */
export function matchesSearch(lead: Lead, search: string): boolean {
  const query = search.trim().toLowerCase()
  if (!query) return true
  const words = [lead.full_name, lead.student_name, lead.course_name, ...(lead.tags ?? [])]
    .filter((part): part is string => typeof part === 'string' && part !== '')
    .join(' ')
    .toLowerCase()
  if (words.includes(query)) return true
  const digits = digitsOf(query)
  return digits.length >= 3 && digitsOf(lead.phone).includes(digits)
}

function passes(lead: Lead, filters: BoardFilters): boolean {
  if (filters.courseId !== null && lead.course_id !== filters.courseId) return false
  return matchesSearch(lead, filters.search)
}

const byText = (a: string | null, b: string | null) => ((a ?? '') < (b ?? '') ? -1 : (a ?? '') > (b ?? '') ? 1 : 0)

/** One column's cards: an open stage by score, highest first; a won or lost stage latest move first. */
export function columnCards(cards: readonly Lead[], stage: Pick<Stage, 'key' | 'kind'>): Lead[] {
  const own = cards.filter((card) => card.stage_key === stage.key)
  if (stage.kind === 'open') return own.sort((a, b) => b.score - a.score)
  return own.sort((a, b) => byText(b.stage_changed_at, a.stage_changed_at))
}

export interface ColumnCount {
  count: number
  /** Set when only the latest cards of a longer list are shown. */
  shown: number | null
}

/**
 * A won or lost column tells the whole list's total when nothing narrows the
 * board and it is the pipeline's only stage of its kind; otherwise it counts its cards.
 */
export function columnCount(
  cardCount: number,
  stage: Pick<Stage, 'kind'>,
  stagesOfKind: number,
  total: number | undefined,
  filters: BoardFilters,
): ColumnCount {
  const narrowed = filters.courseId !== null || filters.search.trim() !== ''
  if (stage.kind === 'open' || narrowed || stagesOfKind !== 1 || total === undefined) return { count: cardCount, shown: null }
  const count = Math.max(cardCount, total)
  return { count, shown: count > cardCount ? cardCount : null }
}

export interface StageTime {
  unit: 'minutes' | 'hours' | 'days'
  n: number
  overLimit: boolean
}

/** The time-in-stage chip: whole minutes, hours or days, and whether the stage's limit has passed. */
export function stageTime(changedAt: string | null, nowMs: number, stage: Pick<Stage, 'kind'> & { sla_hours?: unknown }): StageTime {
  const since = changedAt ? Date.parse(changedAt) : NaN
  const minutes = Number.isNaN(since) ? 0 : Math.max(0, Math.floor((nowMs - since) / 60_000))
  const sla = typeof stage.sla_hours === 'number' ? stage.sla_hours : null
  const overLimit = stage.kind === 'open' && sla !== null && minutes > 60 * sla
  if (minutes < 60) return { unit: 'minutes', n: Math.max(1, minutes), overLimit }
  if (minutes < 1440) return { unit: 'hours', n: Math.floor(minutes / 60), overLimit }
  return { unit: 'days', n: Math.floor(minutes / 1440), overLimit }
}

export interface BoardFigures {
  open: number
  value: number
  weighted: number
  hot: number
}

/** The figures of the shown open cards; the forecast weighs each by its stage's chance. */
export function boardFigures(cards: readonly Lead[], probabilityOf: (stageKey: string) => number): BoardFigures {
  const open = cards.filter((card) => card.stage_kind === 'open')
  let value = 0
  let weighted = 0
  for (const card of open) {
    value += card.value ?? 0
    weighted += ((card.value ?? 0) * probabilityOf(card.stage_key)) / 100
  }
  return { open: open.length, value, weighted: Math.round(weighted), hot: open.filter((card) => card.temperature === 'hot').length }
}
