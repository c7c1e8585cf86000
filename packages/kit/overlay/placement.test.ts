import { afterEach, describe, expect, it } from 'vitest'
import { keyboardInset, sheetDragCloses } from './layers'
import { placeTooltip, resetTooltipTiming, tooltipDelay, tooltipHidden, tooltipShown } from './placement'

const win = { width: 1000, height: 800 }
const tip = { width: 100, height: 30 }

describe('placeTooltip', () => {
  it('keeps the preferred side when it fits, centred on the element', () => {
    const p = placeTooltip({ left: 450, top: 400, width: 100, height: 20 }, tip, 'top', 6, win)
    expect(p).toEqual({ side: 'top', left: 450, top: 364, arrow: 50 })
  })

  it('flips to the opposite side when only that one fits', () => {
    const p = placeTooltip({ left: 450, top: 10, width: 100, height: 20 }, tip, 'top', 6, win)
    expect(p.side).toBe('bottom')
    expect(p.top).toBe(36)
  })

  it('stays on the preferred side when neither fits', () => {
    const p = placeTooltip({ left: 450, top: 10, width: 100, height: 780 }, tip, 'top', 6, win)
    expect(p.side).toBe('top')
  })

  it('clamps along the edge 8px inside the window, the arrow 6px from the ends', () => {
    const p = placeTooltip({ left: 0, top: 400, width: 10, height: 20 }, tip, 'bottom', 6, win)
    expect(p.left).toBe(8)
    expect(p.arrow).toBe(6)
    const q = placeTooltip({ left: 990, top: 400, width: 10, height: 20 }, tip, 'top', 6, win)
    expect(q.left).toBe(892)
    expect(q.arrow).toBe(94)
  })

  it('places on the left and right sides vertically centred', () => {
    const p = placeTooltip({ left: 500, top: 400, width: 40, height: 40 }, tip, 'right', 6, win)
    expect(p).toEqual({ side: 'right', left: 546, top: 405, arrow: 15 })
  })
})

describe('tooltip timing', () => {
  afterEach(resetTooltipTiming)

  it('waits 450ms alone, opens at once while another shows or just closed', () => {
    expect(tooltipDelay(1000)).toBe(450)
    tooltipShown()
    expect(tooltipDelay(1000)).toBe(0)
    tooltipHidden(1000)
    expect(tooltipDelay(1249)).toBe(0)
    expect(tooltipDelay(1250)).toBe(450)
  })
})

describe('sheet gestures', () => {
  it.each([
    [100, 1000, false],
    [121, 2000, true],
    [60, 80, true],
    [60, 200, false],
  ])('dragged %dpx in %dms closes: %s', (distance, ms, closes) => {
    expect(sheetDragCloses(distance, ms)).toBe(closes)
  })

  it.each([
    [800, 500, 0, 300],
    [800, 750, 0, 0],
    [800, 720, 0, 80],
    [800, 700, 40, 0],
  ])('window %d, viewport %d at %d: keyboard %d', (h, vh, top, inset) => {
    expect(keyboardInset(h, vh, top)).toBe(inset)
  })
})
