// Where a tooltip goes: its preferred side when it fits (or when the opposite
// side does not fit either), centred along the element and kept in the window.

export type Side = 'top' | 'bottom' | 'left' | 'right'

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

export interface Placement {
  side: Side
  left: number
  top: number
  /** Offset of the arrow's centre along the tooltip's edge. */
  arrow: number
}

const MARGIN = 8
const ARROW_EDGE = 6
const OPPOSITE: Record<Side, Side> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' }

function fits(side: Side, el: Box, tip: { width: number; height: number }, offset: number, win: { width: number; height: number }): boolean {
  switch (side) {
    case 'top':
      return el.top - offset - tip.height >= MARGIN
    case 'bottom':
      return el.top + el.height + offset + tip.height <= win.height - MARGIN
    case 'left':
      return el.left - offset - tip.width >= MARGIN
    case 'right':
      return el.left + el.width + offset + tip.width <= win.width - MARGIN
  }
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), Math.max(low, high))
}

export function placeTooltip(
  el: Box,
  tip: { width: number; height: number },
  preferred: Side,
  offset: number,
  win: { width: number; height: number },
): Placement {
  const side = fits(preferred, el, tip, offset, win) || !fits(OPPOSITE[preferred], el, tip, offset, win) ? preferred : OPPOSITE[preferred]
  if (side === 'top' || side === 'bottom') {
    const centre = el.left + el.width / 2
    const left = clamp(centre - tip.width / 2, MARGIN, win.width - MARGIN - tip.width)
    const top = side === 'top' ? el.top - offset - tip.height : el.top + el.height + offset
    return { side, left, top, arrow: clamp(centre - left, ARROW_EDGE, tip.width - ARROW_EDGE) }
  }
  const centre = el.top + el.height / 2
  const top = clamp(centre - tip.height / 2, MARGIN, win.height - MARGIN - tip.height)
  const left = side === 'left' ? el.left - offset - tip.width : el.left + el.width + offset
  return { side, left, top, arrow: clamp(centre - top, ARROW_EDGE, tip.height - ARROW_EDGE) }
}

// One timing for all tooltips: a second tooltip opens at once while another is
// showing or shortly after one closed, so moving along a toolbar feels instant.
export const TOOLTIP_DELAY = 450
export const TOOLTIP_SKIP = 250
let showing = 0
let lastClosed = -Infinity

export function tooltipDelay(at: number = Date.now()): number {
  return showing > 0 || at - lastClosed < TOOLTIP_SKIP ? 0 : TOOLTIP_DELAY
}

export function tooltipShown(): void {
  showing++
}

export function tooltipHidden(at: number = Date.now()): void {
  showing = Math.max(0, showing - 1)
  lastClosed = at
}

export function resetTooltipTiming(): void {
  showing = 0
  lastClosed = -Infinity
}
