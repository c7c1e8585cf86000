import { describe, expect, it } from 'vitest'
import {
  coursePayload,
  courseForm,
  goalsPayload,
  newStage,
  passwordReady,
  personForm,
  personPayload,
  personReady,
  sectionsFor,
  sourceForm,
  sourcePayload,
  stageName,
  swapStage,
} from './forms'

describe('stages', () => {
  it.each([
    [0, 'var(--c-chart-6)'],
    [4, 'var(--c-chart-4)'],
    [5, 'var(--c-chart-2)'],
    [6, 'var(--c-chart-6)'],
  ])('a new stage after %d others is coloured %s', (existing, color) => {
    expect(newStage('  Placement test ', existing)).toEqual({ name: 'Placement test', kind: 'open', probability: 30, sla_hours: 72, color })
  })

  it.each([
    ['  Trial  ', 'Old', 'Trial'],
    ['   ', 'Old', 'Old'],
    ['', 'Old', 'Old'],
  ])('the name field %j over %j keeps %j', (typed, stored, kept) => {
    expect(stageName(typed, stored)).toBe(kept)
  })

  it('swaps a stage with its neighbour and leaves the ends alone', () => {
    expect(swapStage([1, 2, 3], 1, -1)).toEqual([2, 1, 3])
    expect(swapStage([1, 2, 3], 1, 1)).toEqual([1, 3, 2])
    expect(swapStage([1, 2, 3], 0, -1)).toEqual([1, 2, 3])
    expect(swapStage([1, 2, 3], 2, 1)).toEqual([1, 2, 3])
  })
})

describe('sources and courses', () => {
  it('start a new source as a social network at no cost, and send an emptied cost as 0', () => {
    const form = sourceForm()
    expect(form).toEqual({ id: null, name: '', kind: 'social', monthly_cost: 0, active: true })
    expect(sourcePayload({ ...form, name: '  Telegram ', monthly_cost: null })).toEqual({
      name: 'Telegram',
      kind: 'social',
      monthly_cost: 0,
      active: true,
    })
    expect(sourcePayload(sourceForm({ id: 4, name: 'Web', kind: 'web', monthly_cost: 100, active: false }))).toEqual({
      id: 4,
      name: 'Web',
      kind: 'web',
      monthly_cost: 100,
      active: false,
    })
  })

  it('start a new course at 500,000 a month over 6 months, and send emptied numbers as 0 and 1', () => {
    const form = courseForm()
    expect(form).toEqual({ id: null, name: '', category: '', price: 500_000, duration_months: 6, active: true })
    expect(coursePayload({ ...form, id: 3, name: ' IELTS ', category: ' Exam ', price: null, duration_months: null })).toEqual({
      id: 3,
      name: 'IELTS',
      category: 'Exam',
      price: 0,
      duration_months: 1,
      active: true,
    })
  })
})

describe('people', () => {
  it('fills a new person with the default title, role and goals', () => {
    expect(personForm('Admissions manager')).toMatchObject({
      id: null,
      title: 'Admissions manager',
      role: 'agent',
      daily_call_goal: 30,
      monthly_enrol_goal: 18,
    })
  })

  it('needs a name, a username and, for someone new, a password', () => {
    const form = { ...personForm('x'), full_name: 'Ali', username: 'ali' }
    expect(personReady(form)).toBe(false)
    expect(personReady({ ...form, password: 'secret' })).toBe(true)
    expect(personReady({ ...form, id: 5 })).toBe(true)
    expect(personReady({ ...form, id: 5, username: '  ' })).toBe(false)
  })

  it('sends a trimmed, lower-cased username, a password only when typed, and never `active`', () => {
    const edited = {
      ...personForm('x', { id: 5, full_name: 'Ali', username: 'ali', role: 'admin', active: false }),
      username: ' Ali.V ',
      daily_call_goal: null,
    }
    expect(personPayload(edited)).toEqual({
      id: 5,
      full_name: 'Ali',
      username: 'ali.v',
      title: '',
      role: 'admin',
      phone: '',
      email: '',
      daily_call_goal: 30,
      monthly_enrol_goal: 18,
    })
    expect(personPayload({ ...edited, password: 'newpass' })).toMatchObject({ password: 'newpass' })
    expect(goalsPayload(5, null, 7)).toEqual({ id: 5, daily_call_goal: 0, monthly_enrol_goal: 7 })
  })

  it.each([
    ['', 'secret1', 'secret1', false],
    ['old', 'short', 'short', false],
    ['old', 'secret1', 'secret2', false],
    ['old', 'secret', 'secret', true],
  ])('current %j, new %j, again %j → %s', (current, next, again, ready) => {
    expect(passwordReady(current, next, again)).toBe(ready)
  })

  it('offers the leadership every section and others their account only', () => {
    expect(sectionsFor(true)).toEqual(['account', 'pipeline', 'sources', 'courses', 'team'])
    expect(sectionsFor(false)).toEqual(['account'])
    expect(sectionsFor(false, true)).toEqual(['account', 'centre'])
    expect(sectionsFor(true, true)).toEqual(['account', 'pipeline', 'sources', 'courses', 'team', 'centre'])
  })
})
