import { describe, expect, it } from 'vitest'
import { bestHeatCell, donutSlices, funnelLost, heatMix, heatPaint, heatScale, heatValue, sectionOf, sourceTotals, weighted } from './reports'
import { leaderPlaces, movedOn } from './overview'
import type { FunnelStage, HeatCell, LeaderRow, SourceRow } from './overview'

const cell = (weekday: number, hour: number, calls: number, answered: number): HeatCell => ({ weekday, hour, calls, answered })

const leader = (user_id: number, score: number, grade: string | null): LeaderRow => ({
  user_id,
  name: `Agent ${user_id}`,
  enrolled: 0,
  calls: 0,
  conversion: null,
  score,
  grade,
})

describe('reports page rules', () => {
  it.each([
    [
      'the best score first',
      [leader(1, 40, 'F'), leader(2, 90, 'A')],
      [
        [2, 1],
        [1, 2],
      ],
    ],
    ['nobody graded has no place', [leader(1, 39, null), leader(2, 39, null)], []],
    [
      'an idle agent above a graded one takes no place',
      [leader(1, 39, null), leader(2, 30, 'F'), leader(3, 70, 'C')],
      [
        [3, 1],
        [2, 2],
      ],
    ],
  ])('places the agents on the board: %s', (_name, board, places) => {
    expect([...leaderPlaces(board)]).toEqual(places)
  })

  it.each([
    [undefined, 'funnel'],
    ['anything', 'funnel'],
    ['sources', 'sources'],
    ['team', 'team'],
    ['forecast', 'forecast'],
    ['activity', 'activity'],
  ])('the section %j shows %s', (param, section) => {
    expect(sectionOf(param)).toBe(section)
  })

  it('gives a heat cell the rounded answered share, and nothing without calls', () => {
    const cells = [cell(0, 9, 3, 2), cell(1, 10, 0, 0)]
    expect(heatValue(cells, 0, 9)).toBe(67)
    expect(heatValue(cells, 1, 10)).toBeNull()
    expect(heatValue(cells, 2, 11)).toBeNull()
  })

  it.each([
    ['a Sunday cell is never the best time', [cell(6, 10, 9, 9), cell(0, 10, 4, 2)], { weekday: 0, hour: 10, percent: 50 }],
    ['two calls cannot be announced', [cell(2, 12, 2, 2), cell(3, 12, 5, 1)], { weekday: 3, hour: 12, percent: 20 }],
    ['a tie goes to the cell with more calls', [cell(1, 9, 4, 2), cell(4, 18, 8, 4)], { weekday: 4, hour: 18, percent: 50 }],
    ['nothing with enough calls', [cell(1, 9, 1, 1)], null],
  ])('%s', (_name, cells, expected) => {
    const best = bestHeatCell(cells)
    expect(best ? { weekday: best.cell.weekday, hour: best.cell.hour, percent: best.percent } : null).toEqual(expected)
  })

  it.each([
    ['exactly 0 stays plain', 0, 0],
    ['the top of the scale', 100, 92],
    ['the middle', 50, 51],
    ['the lowest above zero', 1, 11],
  ])('paints %s', (_name, value, percent) => {
    expect(heatMix(value, heatScale([], 0, 100))).toBe(percent)
  })

  it('paints the top of the scale at the theme’s full reach, mixed into the second surface', () => {
    expect(heatPaint('var(--c-primary)', heatMix(100, heatScale([], 0, 100)))).toBe(
      'color-mix(in srgb, var(--c-primary) calc(92% * var(--heat-reach, 1)), var(--c-surface-2))',
    )
  })

  it('takes the scale from 0 and the values unless given', () => {
    expect(heatScale([40, null, 70])).toEqual({ min: 0, max: 70 })
    expect(heatScale([-5, 20])).toEqual({ min: -5, max: 20 })
    expect(heatScale([null])).toEqual({ min: 0, max: 0 })
  })

  it('merges the smallest slices past the sixth into Other', () => {
    const slices = [3, 9, 1, 7, 5, 2, 8].map((value, i) => ({ name: `c${i}`, value }))
    expect(donutSlices(slices, 'Other').map((slice) => `${slice.name}:${slice.value}`)).toEqual(['c1:9', 'c6:8', 'c3:7', 'c4:5', 'c0:3', 'Other:3'])
    expect(donutSlices(slices.slice(0, 6), 'Other')).toHaveLength(6)
  })

  it('sums the sources for the cards of the sources tab', () => {
    const source = (leads: number, enrolled: number, cost: number) => ({ leads, enrolled, cost }) as SourceRow
    expect(sourceTotals([source(10, 2, 300), source(0, 0, 100), source(5, 1, 0)])).toEqual({
      leads: 15,
      enrolled: 3,
      cost: 400,
      withLeads: 2,
      enrolledShare: 20,
      costPerEnrolment: 133,
    })
    expect(sourceTotals([source(0, 0, 50)])).toMatchObject({ enrolledShare: null, costPerEnrolment: null })
  })

  it.each([
    ['no lost stage: no footer', [{ kind: 'open', reached: 10 }], null],
    [
      'nobody came in: no footer',
      [
        { kind: 'open', reached: 0 },
        { kind: 'lost', reached: 0 },
      ],
      null,
    ],
    [
      'lost of those who came in',
      [
        { kind: 'open', reached: 12 },
        { kind: 'won', reached: 3 },
        { kind: 'lost', reached: 3 },
      ],
      { n: 3, percent: 25 },
    ],
  ])('%s', (_name, funnel, expected) => {
    expect(funnelLost(funnel as FunnelStage[])).toEqual(expected)
  })

  it.each([
    ['some reached the stage before, none moved on', [10, 0], 1, 0],
    ['some moved on', [10, 4], 1, 40],
    ['nobody reached the stage before', [10, 0, 0], 2, null],
    ['the first row has no stage before', [10, 4], 0, null],
  ])('gives the share that moved on: %s', (_name, reached, index, expected) => {
    const rows = reached.map((n, i) => ({ kind: 'open', reached: n, conversion: i === 0 ? 100 : n === 0 ? 0 : 40 }))
    expect(movedOn(rows as FunnelStage[], index)).toBe(expected)
  })

  it('weights a stage value by its chance', () => {
    expect(weighted(1_000_000, 35)).toBe(350_000)
    expect(weighted(333, 50)).toBe(167)
    expect(weighted(500, 0)).toBe(0)
  })
})
