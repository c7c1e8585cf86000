import type { ReasonChip } from './confirm'

// The lost-reason chips of the lead panel and the pipeline board. A chip is
// stored as its key, its English text, whatever the interface's language, so
// the reports count one reason once; it is shown in the reader's language.
// Earlier desks stored the chip's text in the language of whoever closed the
// lead; those texts read as their chip too (the engine's reports count them
// the same way). A reason typed by hand is shown as it was typed.

export const LOST_CHIPS = ['price', 'competitor', 'schedule', 'distance', 'noAnswer', 'changedMind'] as const
export type LostChip = (typeof LOST_CHIPS)[number]

/** The text each chip is stored as. */
export const LOST_REASON_KEYS: Readonly<Record<LostChip, string>> = {
  price: 'Too expensive',
  competitor: 'Chose another centre',
  schedule: 'Schedule does not fit',
  distance: 'Too far from home',
  noAnswer: 'No answer',
  changedMind: 'Changed their mind',
}

/** What earlier desks stored for each chip: the panel's and the board's wordings in Russian and Uzbek. */
export const EARLIER_CHIP_TEXTS: Readonly<Record<LostChip, readonly string[]>> = {
  price: ['Слишком дорого', 'Juda qimmat'],
  competitor: ['Выбрали другой центр', 'Boshqa markazni tanladi'],
  schedule: ['Не подходит расписание', 'Jadval to‘g‘ri kelmaydi'],
  distance: ['Слишком далеко от дома', 'Далеко от дома', 'Uydan juda uzoq', 'Uydan uzoq'],
  noAnswer: ['Не отвечают', 'Javob bermaydi', 'Javob bermayapti'],
  changedMind: ['Передумали', 'Fikridan qaytdi'],
}

const CHIP_OF_TEXT = new Map<string, LostChip>(
  LOST_CHIPS.flatMap((chip) => [LOST_REASON_KEYS[chip], ...EARLIER_CHIP_TEXTS[chip]].map((text) => [text, chip] as const)),
)
const DETAIL_MARK = ': '

/** The label of each chip from the texts under `prefix` (the panel's or the board's). */
export function chipLabels(t: (key: string) => string, prefix = 'crm.lead.lost.chip'): (chip: LostChip) => string {
  return (chip) => t(`${prefix}.${chip}`)
}

/** The chips as the confirm dialog offers them: each labelled in the reader's language, answering its key. */
export function lostReasonChips(label: (chip: LostChip) => string): ReasonChip[] {
  return LOST_CHIPS.map((chip) => ({ value: LOST_REASON_KEYS[chip], label: label(chip) }))
}

/** The chip a stored reason names (alone, or before ": " and a detail), with the rest as stored. */
export function storedChip(stored: string): { chip: LostChip; rest: string } | null {
  const mark = stored.indexOf(DETAIL_MARK)
  const head = mark < 0 ? stored : stored.slice(0, mark)
  const chip = CHIP_OF_TEXT.get(head)
  return chip ? { chip, rest: stored.slice(head.length) } : null
}

/** A stored reason in the reader's language: a chip's label (with its detail as typed), else the text itself. */
export function lostReasonText(stored: string, label: (chip: LostChip) => string): string {
  const named = storedChip(stored)
  return named ? label(named.chip) + named.rest : stored
}
