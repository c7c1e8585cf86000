import { describe, expect, it } from 'vitest'
import { columnWidths } from './columnWidths'

describe('the widths of a table’s columns', () => {
  it.each([
    [
      'every column sized: shares of the sum, narrowing to nine tenths',
      [{ width: 300 }, { width: 100 }],
      0,
      { minWidth: 360, select: null, columns: ['75.000%', '25.000%'] },
    ],
    ['with a selection column, counted in the sum', [{ width: 156 }], 44, { minWidth: 180, select: '22.000%', columns: ['78.000%'] }],
    [
      'a column taking the rest keeps the others exact',
      [{ minWidth: 200 }, { width: 96 }],
      44,
      { minWidth: 340, select: '44px', columns: [undefined, '96px'] },
    ],
    ['a column without any width plans 140', [{}, { width: 60 }], 0, { minWidth: 200, select: null, columns: [undefined, '60px'] }],
  ])('%s', (_name, columns, select, expected) => {
    expect(columnWidths(columns, select)).toEqual(expected)
  })

  it('fits the leads register’s planned 1,242 px in the 1,152 px a 1,480 px window leaves it', () => {
    const planned = [230, 172, 132, 126, 130, 72, 98, 132, 126].map((width) => ({ width }))
    expect(columnWidths(planned, 44).minWidth).toBeLessThanOrEqual(1152)
  })
})
