import { describe, expect, it } from 'vitest'
import { formatCallTimer } from '../api/format'
import {
  callbackForOutcome,
  coverageTone,
  finishRequest,
  gradeCsv,
  liveSeconds,
  nextUncovered,
  placeAfter,
  queueKindTone,
  recordingBusy,
  recordingTone,
  rubricTone,
  sayKeyAllowed,
  scriptCsv,
  sortHistory,
  suggestedStage,
  talkShare,
  talkVerdict,
  telHref,
  todayFigures,
  tomorrowAtTen,
} from './rules'
import type { Call, ScriptStep, TranscriptLine } from './types'

function call(overrides: Partial<Call>): Call {
  return {
    id: 1,
    lead_id: 1,
    user_id: 1,
    direction: 'out',
    started_at: '2026-12-08T09:00:00Z',
    ended_at: '2026-12-08T09:05:00Z',
    duration_sec: 0,
    outcome: 'interested',
    script_id: null,
    steps_done: [],
    steps_total: 0,
    notes: '',
    transcript: [],
    ai: null,
    lead_name: 'Lead',
    lead_phone: null,
    user_name: 'Agent',
    script_name: null,
    ...overrides,
  }
}

const review = (score: number, grade = 'B') => ({ score, grade })

describe('the call length format', () => {
  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [247, '4:07'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3729, '1:02:09'],
    [-4, '0:00'],
  ])('%i seconds read %s', (seconds, text) => {
    expect(formatCallTimer(seconds)).toBe(text)
  })
})

describe("today's figures", () => {
  const now = new Date(2026, 11, 8, 15, 0, 0)
  const localNoon = new Date(2026, 11, 8, 12, 0, 0).toISOString()
  const yesterday = new Date(2026, 11, 7, 12, 0, 0).toISOString()

  it('count only the calls started on the device day', () => {
    const figures = todayFigures(
      [
        call({ started_at: localNoon, outcome: 'interested', duration_sec: 150, ai: review(80) }),
        call({ started_at: localNoon, outcome: 'no_answer', duration_sec: 20 }),
        call({ started_at: localNoon, outcome: 'not_interested', duration_sec: 100, ai: review(61) }),
        call({ started_at: yesterday, outcome: 'enrolled', duration_sec: 900, ai: review(99) }),
      ],
      now,
    )
    expect(figures).toEqual({ made: 3, rate: (2 / 3) * 100, talk: 5, score: 71 })
  })

  it('have no answered share, talk time or score without calls or reviews', () => {
    expect(todayFigures([], now)).toEqual({ made: 0, rate: null, talk: null, score: null })
    expect(todayFigures([call({ started_at: yesterday, duration_sec: 900 })], now)).toMatchObject({ talk: null })
    expect(todayFigures([call({ started_at: localNoon, outcome: 'busy' })], now)).toMatchObject({ talk: 0 })
    expect(todayFigures([call({ started_at: localNoon, outcome: 'busy' })], now)).toMatchObject({ rate: 0, score: null })
  })
})

describe('the history order', () => {
  const rows = [
    call({ id: 1, lead_name: 'bobur', started_at: '2026-12-08T09:00:00Z', duration_sec: 30, ai: review(70) }),
    call({ id: 2, lead_name: 'Alisher', started_at: '2026-12-08T11:00:00Z', duration_sec: 300, ai: null }),
    call({ id: 3, lead_name: 'Dilnoza', started_at: '2026-12-07T09:00:00Z', duration_sec: 90, ai: review(90) }),
  ]
  it.each([
    ['-started_at', [2, 1, 3]],
    ['started_at', [3, 1, 2]],
    ['lead', [2, 1, 3]],
    ['-duration_sec', [2, 3, 1]],
    ['-score', [3, 1, 2]],
    ['score', [2, 1, 3]],
  ])('%s', (ordering, ids) => {
    expect(sortHistory(rows, ordering).map((row) => row.id)).toEqual(ids)
  })
})

describe('the export cells and tones', () => {
  it('write the script with its steps and the grade with its score', () => {
    expect(scriptCsv(call({ script_name: 'First call', steps_done: ['s1', 's2', 's3', 's4'], steps_total: 6 }))).toBe('First call (4/6)')
    expect(scriptCsv(call({}))).toBe('')
    expect(gradeCsv(call({ ai: review(72, 'B') }))).toBe('B 72')
    expect(gradeCsv(call({}))).toBe('')
  })

  it.each([
    [5, 6, 'success'],
    [4, 5, 'success'],
    [3, 6, 'warning'],
    [2, 6, 'danger'],
    [0, 0, 'danger'],
  ] as const)('%i of %i steps is %s', (done, total, tone) => {
    expect(coverageTone(done, total)).toBe(tone)
  })

  it.each([
    ['new', 'danger'],
    ['callback', 'warning'],
    ['trial', 'success'],
    ['hot', 'primary'],
    ['retry', 'neutral'],
    ['follow_up', 'neutral'],
    ['something', 'neutral'],
  ])('queue kind %s is %s', (kind, tone) => {
    expect(queueKindTone(kind)).toBe(tone)
  })

  it('dials only digits and plus', () => {
    expect(telHref('+998 90 123-45-67')).toBe('tel:+998901234567')
    expect(telHref(null)).toBe('tel:')
  })
})

describe('the review', () => {
  it.each([
    [0.7, 70, 'talkOver', 'danger'],
    [0.6, 60, 'talkMuch', 'warning'],
    [0.55, 55, 'talkBalanced', 'success'],
    [0.3, 30, 'talkBalanced', 'success'],
    [0.25, 25, 'talkLittle', 'warning'],
    [1.4, 100, 'talkOver', 'danger'],
    [-1, 0, 'talkLittle', 'warning'],
  ])('talk ratio %f gives %i per cent, %s', (ratio, share, key, tone) => {
    expect(talkShare(ratio)).toBe(share)
    expect(talkVerdict(share)).toEqual({ key, tone })
  })

  it.each([
    [10, 'success'],
    [8, 'success'],
    [7, 'primary'],
    [6, 'primary'],
    [4, 'warning'],
    [3, 'danger'],
  ])('rubric score %i is %s', (score, tone) => {
    expect(rubricTone(score)).toBe(tone)
  })

  it.each([
    ['local', 'neutral', false],
    ['uploaded', 'primary', true],
    ['transcribing', 'primary', true],
    ['grading', 'primary', true],
    ['done', 'success', false],
    ['failed', 'danger', false],
    ['needs_transcriber', 'warning', false],
  ])('recording %s is %s', (status, tone, live) => {
    expect(recordingTone(status)).toEqual({ tone, live })
  })

  it('reads the recordings again only while one is on its way', () => {
    expect(recordingBusy(['done', 'transcribing'])).toBe(true)
    expect(recordingBusy(['local'])).toBe(true)
    expect(recordingBusy(['done', 'failed', 'needs_transcriber'])).toBe(false)
    expect(recordingBusy([])).toBe(false)
  })
})

describe('the live call', () => {
  const steps: ScriptStep[] = ['s1', 's2', 's3', 's4'].map((id) => ({
    id,
    kind: 'say',
    title: id,
    say: '',
    tip: null,
    expects: null,
    client_says: null,
  }))

  it.each([
    [[], 0, 1],
    [['s2'], 0, 2],
    [['s2', 's3', 's4'], 0, 4],
    [['s1'], 3, 4],
    [['s1'], 1, 2],
  ])('covered %j, from step %i, moves to %i', (covered, index, next) => {
    expect(nextUncovered(steps, covered, index)).toBe(next)
  })

  it('counts the clock from its start until the call has its own length', () => {
    expect(liveSeconds(1_000, 8_400)).toBe(7)
    expect(liveSeconds(9_000, 1_000)).toBe(0)
    expect(liveSeconds(1_000, 99_000, 42)).toBe(42)
  })

  describe('the transcript’s clock', () => {
    const line = (at: number, who: TranscriptLine['who'] = 'agent'): TranscriptLine => ({ at, who, text: 'x' })
    it.each([
      ['the first line keeps its time', [], 7, 9, 7],
      ['a line stamped ahead of the clock takes the clock’s time', [line(5)], 12, 8, 8],
      ['a line said by the clock earlier than the line above', [line(5), line(10, 'client')], 7, 12, 10],
      ['lines within the same second share it', [line(5)], 5, 5, 5],
      ['a later line keeps its time', [line(5), line(10, 'client')], 14, 20, 14],
      ['a last line without a usable time', [{ at: Number.NaN, who: 'client', text: 'x' }], 3, 4, 3],
    ] as const)('%s', (_name, lines, at, clock, shown) => {
      expect(placeAfter(lines, line(at), clock).at).toBe(shown)
    })

    it('keeps who said it and what', () => {
      expect(placeAfter([line(9)], { at: 2, who: 'client', text: 'Hello' }, 30)).toEqual({ at: 9, who: 'client', text: 'Hello' })
    })
  })

  describe('the say keys', () => {
    const element = (html: string): Element => {
      const holder = document.createElement('div')
      holder.innerHTML = html
      document.body.appendChild(holder)
      return holder.querySelector('[data-focus]') as Element
    }
    it.each([
      ['<div data-focus tabindex="0"></div>', true],
      ['<button data-focus>Skip</button>', false],
      ['<a data-focus href="/calls">Back</a>', false],
      ['<div role="radio" data-focus></div>', false],
      ['<div role="combobox" data-focus></div>', false],
      ['<div role="switch" data-focus></div>', false],
      ['<div role="option" data-focus></div>', false],
      ['<div role="button"><span data-focus>inner</span></div>', false],
    ])('%s → %s', (html, allowed) => {
      expect(sayKeyAllowed(element(html))).toBe(allowed)
    })
    it('work with nothing in focus', () => {
      expect(sayKeyAllowed(null)).toBe(true)
    })
  })
})

describe('the outcome rules', () => {
  const stages = [
    { key: 'new', position: 1 },
    { key: 'contacted', position: 2 },
    { key: 'trial', position: 3 },
    { key: 'enrolled', position: 5 },
    { key: 'lost', position: 6 },
  ]
  it.each([
    ['trial_booked', 'new', 'trial'],
    ['trial_booked', 'trial', null],
    ['enrolled', 'trial', 'enrolled'],
    ['enrolled', 'lost', null],
    ['enrolled', null, 'enrolled'],
    ['interested', 'new', null],
    ['callback', 'new', null],
  ])('%s on a lead in %s suggests %s', (outcome, stage, suggested) => {
    expect(suggestedStage(outcome, stages, stage)).toBe(suggested)
  })

  it('suggests nothing when the stage does not exist', () => {
    expect(suggestedStage('trial_booked', [{ key: 'new', position: 1 }], 'new')).toBeNull()
  })

  it('presets a call-back two hours ahead, keeps a chosen one and clears it for other outcomes', () => {
    const now = Date.UTC(2026, 11, 8, 9, 0, 0)
    const chosen = new Date(Date.UTC(2026, 11, 9, 5, 0, 0))
    expect(callbackForOutcome('callback', null, now)?.toISOString()).toBe('2026-12-08T11:00:00.000Z')
    expect(callbackForOutcome('callback', chosen, now)).toBe(chosen)
    expect(callbackForOutcome('busy', chosen, now)).toBeNull()
  })

  it('sends the call-back only with a call-back outcome, in engine form', () => {
    const at = new Date(Date.UTC(2026, 11, 9, 5, 0, 0, 250))
    const base = { notes: '  level B1  ', stageKey: null, seconds: 64, callbackAt: at }
    expect(finishRequest({ ...base, outcome: 'callback' })).toEqual({
      outcome: 'callback',
      notes: 'level B1',
      callback_at: '2026-12-09T05:00:00Z',
      stage_key: null,
      duration_sec: 64,
    })
    expect(finishRequest({ ...base, outcome: 'busy' }).callback_at).toBeNull()
  })

  it('takes tomorrow 10:00 on the workspace clock', () => {
    // 19:30 UTC on 8 December is already 00:30 on the 9th in Tashkent.
    const now = Date.UTC(2026, 11, 8, 19, 30)
    expect(tomorrowAtTen('Asia/Tashkent', now).toISOString()).toBe('2026-12-10T05:00:00.000Z')
  })
})
