import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import { ProgressRing } from '@kit'
import common from '../../texts/common/en'

const opened: number[] = []
vi.mock('../../api/actions', () => ({ useOpenLead: () => (id: number) => opened.push(id) }))

const { default: ScoreRing } = await import('./ScoreRing.vue')
const { default: TempBadge } = await import('./TempBadge.vue')
const { default: LeadCell } = await import('./LeadCell.vue')
const { default: StagePill } = await import('./StagePill.vue')

beforeEach(async () => {
  opened.length = 0
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve(common))
  await loadLanguage('en')
})

describe('the lead display pieces', () => {
  it.each([
    [90, 'success'],
    [75, 'success'],
    [74, 'warning'],
    [50, 'warning'],
    [49, 'danger'],
  ])('a score of %d is drawn in the %s tone with the score as its label', (score, tone) => {
    const ring = mount(ScoreRing, { props: { score } })
    expect(ring.get('[role="img"]').attributes('data-tone')).toBe(tone)
    expect(ring.get('[role="img"]').attributes('aria-label')).toBe(String(score))
    expect(ring.text()).toBe(String(score))
  })

  it.each([
    [130, 100, 'auto', 'success', 0],
    [-5, 100, 'auto', 'danger', 1],
    [79, 100, 'auto', 'warning', 0.21],
    [5, 10, 'primary', 'primary', 0.5],
  ] as const)('a ring of %d out of %d in tone %s fills its share and is %s', (value, max, tone, shown, emptyShare) => {
    const ring = mount(ProgressRing, { props: { value, max, tone, size: 44 } })
    expect(ring.attributes('data-tone')).toBe(shown)
    const arc = ring.get('.ui-ring__arc')
    const length = Number(arc.attributes('stroke-dasharray'))
    expect(Number(arc.attributes('stroke-dashoffset')) / length).toBeCloseTo(emptyShare, 5)
    expect(arc.attributes('stroke-width')).toBe('4')
  })

  it.each([
    ['hot', 'Hot', true],
    ['warm', 'Warm', false],
    ['cold', 'Cold', false],
  ])('the %s badge reads %s and pulses only when hot', (temperature, label, live) => {
    const badge = mount(TempBadge, { props: { temperature } })
    expect(badge.text()).toBe(label)
    expect(badge.find('[data-live]').exists()).toBe(live)
  })

  it('shows the learner and course under the name, and opens the panel only as a link', async () => {
    const lead = { id: 7, full_name: 'Madina Yusupova', student_name: 'Aziz', course_name: 'IELTS' }
    const plain = mount(LeadCell, { props: { lead } })
    expect(plain.get('.lead-cell__sub').text()).toBe('Aziz · IELTS')
    expect(plain.find('button').exists()).toBe(false)
    const linked = mount(LeadCell, { props: { lead: { ...lead, student_name: null }, link: true } })
    expect(linked.get('.lead-cell__sub').text()).toBe('IELTS')
    await linked.get('button').trigger('click')
    expect(opened).toEqual([7])
    const bare = mount(LeadCell, { props: { lead: { id: 8, full_name: 'Ali' } } })
    expect(bare.find('.lead-cell__sub').exists()).toBe(false)
  })

  it('draws a stage pill with its colour and size', () => {
    const pill = mount(StagePill, { props: { name: 'Trial lesson', color: 'var(--c-chart-8)', size: 'sm' } })
    expect(pill.attributes('data-size')).toBe('sm')
    expect(pill.get('.stage-pill__dot').attributes('style')).toContain('var(--c-chart-8)')
    expect(pill.text()).toBe('Trial lesson')
  })
})
