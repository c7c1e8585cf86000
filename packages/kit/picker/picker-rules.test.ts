import { describe, expect, it } from 'vitest'
import { matchesQuery, normaliseSearch } from './search'
import { groupOptions } from './options'
import { nearestStep, parseTime, stepTime, timeSteps } from './time'
import { monthGrid, moveFocus, tabDay, yearPage } from './calendar'

describe('search', () => {
  it.each([
    ['aziza', 'Aziza Karimova', true],
    ["o'qituvchi", 'Oʻqituvchi', true],
    ['oqituvchi', 'O‘qituvchi', true],
    ['оксана', 'Оксана', true],
    ['алена', 'Алёна', true],
    ['сергеи', 'Сергей', true],
    ['kar az', 'Aziza Karimova', true],
    ['karim x', 'Aziza Karimova', false],
    ['', 'anything', true],
  ])('%j finds %j: %s', (query, label, found) => {
    expect(matchesQuery({ label }, query)).toBe(found)
  })

  it('also searches the description and keywords', () => {
    expect(matchesQuery({ label: 'IELTS', description: 'Evening group', keywords: ['english'] }, 'english evening')).toBe(true)
  })

  it('drops every apostrophe-like mark', () => {
    expect(normaliseSearch("G‘ʻʼ'`’")).toBe('g')
  })
})

describe('groupOptions', () => {
  it('keeps the order in which each group first occurs, the unnamed one included', () => {
    const groups = groupOptions([
      { value: 1, label: 'a', group: 'B' },
      { value: 2, label: 'b' },
      { value: 3, label: 'c', group: 'A' },
      { value: 4, label: 'd', group: 'B' },
      { value: 5, label: 'e' },
    ])
    expect(groups.map((g) => [g.name, g.options.map((o) => o.value)])).toEqual([
      ['B', [1, 4]],
      [null, [2, 5]],
      ['A', [3]],
    ])
  })
})

describe('time of day', () => {
  it.each([
    ['24:00', undefined],
    ['7', '07:00'],
    ['7.5', '07:05'],
    ['930', '09:30'],
    ['1745', '17:45'],
    ['9h30', '09:30'],
    ['9ч30', '09:30'],
    ['9 30', '09:30'],
    [' 9 : 30 ', '09:30'],
    ['12:60', undefined],
    ['abc', undefined],
    ['', null],
  ])('%j reads %j', (text, time) => {
    expect(parseTime(text)).toBe(time)
  })

  it.each([
    ['00:10', -1, 30, '00:00'],
    ['00:00', -1, 30, '23:30'],
    ['23:45', 1, 15, '00:00'],
    ['09:10', 1, 30, '09:30'],
    ['09:30', 1, 30, '10:00'],
    [null, 1, 30, '09:00'],
    [null, -1, 30, '09:00'],
  ] as const)('%j stepped %d by %d gives %s', (time, d, step, next) => {
    expect(stepTime(time, d, step)).toBe(next)
  })

  it('lists the steps of the day and finds the nearest', () => {
    expect(timeSteps(30)).toHaveLength(48)
    expect(timeSteps(30).at(-1)).toBe('23:30')
    expect(nearestStep('09:20', 30)).toBe('09:30')
    expect(nearestStep(null, 30)).toBe('09:00')
    expect(nearestStep('23:50', 30)).toBe('23:30')
  })
})

describe('calendar', () => {
  it('shows six weeks from the Monday on or before the first', () => {
    const grid = monthGrid('2026-12')
    expect(grid).toHaveLength(42)
    expect(grid[0]).toBe('2026-11-30')
    expect(grid[41]).toBe('2027-01-10')
  })

  it.each([
    ['2024-02-29', 'PageDown', true, '2025-02-28'],
    ['2026-01-31', 'PageDown', false, '2026-02-28'],
    ['2026-12-09', 'Home', false, '2026-12-07'],
    ['2026-12-09', 'End', false, '2026-12-13'],
    ['2026-12-31', 'ArrowRight', false, '2027-01-01'],
    ['2026-12-03', 'ArrowUp', false, '2026-11-26'],
    ['2026-12-03', 'Tab', false, null],
  ])('%s with %s (shift %s) moves to %j', (day, key, shift, to) => {
    expect(moveFocus(day, key, shift)).toBe(to)
  })

  it.each([
    ['2026-12', '2026-12-05', '2026-12-01', '2026-12-20', '2026-12-05'],
    ['2026-12', null, '2026-11-01', '2026-12-20', '2026-12-20'],
    ['2026-12', null, null, '2027-01-02', '2026-12-01'],
  ])('tab stop in %s is %s', (month, focus, selected, today, day) => {
    expect(tabDay(month, focus, selected, today)).toBe(day)
  })

  it('pages years in twelves', () => {
    expect(yearPage(2026)).toEqual([2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2027])
  })
})
