import { describe, expect, it } from 'vitest'
import { dueForChoice, engineInstant, type DueChoice } from './due'

const ZONE = 'Asia/Tashkent'

describe('dueForChoice', () => {
  // The centre's clock is UTC+5: 19:00Z is local midnight.
  it.each<[string, DueChoice, string, string]>([
    ['two hours from 14:03 rounds up to 16:05', '2h', '2026-12-08T09:03:00Z', '2026-12-08T11:05:00Z'],
    ['two hours from a whole five minutes stays on it', '2h', '2026-12-08T09:05:00Z', '2026-12-08T11:05:00Z'],
    ['two hours from 14:05:01 goes on to 16:10', '2h', '2026-12-08T09:05:01Z', '2026-12-08T11:10:00Z'],
    ['two hours from 23:00 lands after local midnight', '2h', '2026-12-08T18:00:00Z', '2026-12-08T20:00:00Z'],
    ['tomorrow at one second before local midnight', 'tomorrow', '2026-12-08T18:59:59Z', '2026-12-09T05:00:00Z'],
    ['tomorrow at local midnight is the day after', 'tomorrow', '2026-12-08T19:00:00Z', '2026-12-10T05:00:00Z'],
    ['tomorrow early on the UTC day is still the local day', 'tomorrow', '2026-12-08T00:30:00Z', '2026-12-09T05:00:00Z'],
    ['three days across the new year', '3d', '2026-12-29T20:00:00Z', '2027-01-02T05:00:00Z'],
    ['next week is seven days on', 'week', '2026-12-08T11:53:00Z', '2026-12-15T05:00:00Z'],
  ])('%s', (_name, choice, at, expected) => {
    expect(dueForChoice(choice, Date.parse(at), ZONE)).toBe(expected)
  })
})

describe('engineInstant', () => {
  it('drops the milliseconds the engine does not store', () => {
    expect(engineInstant(Date.parse('2026-12-08T11:53:00.789Z'))).toBe('2026-12-08T11:53:00Z')
  })
})
