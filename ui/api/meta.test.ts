import { beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent, h } from 'vue'
import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { openComposer, openTaskDialog, useDialogStore, useStartCall } from './actions'
import { gradeTone, outcomeMeta, outcomeOrder, scoreTone, toneSoft, toneText } from './meta'

describe('tones', () => {
  it.each([
    ['A+', 'success'],
    ['A', 'success'],
    ['B', 'primary'],
    ['C', 'warning'],
    ['F', 'danger'],
    ['A-', 'neutral'],
    [null, 'neutral'],
  ])('gradeTone(%j) → %s', (grade, tone) => {
    expect(gradeTone(grade)).toBe(tone)
  })

  it.each([
    [75, 'success'],
    [74.9, 'warning'],
    [50, 'warning'],
    [49, 'danger'],
    [null, 'danger'],
  ])('scoreTone(%j) → %s', (score, tone) => {
    expect(scoreTone(score)).toBe(tone)
  })

  it.each([
    ['neutral', 'var(--c-subtle)', 'var(--c-surface-2)'],
    ['primary', 'var(--c-primary)', 'var(--c-accent-soft)'],
    ['danger', 'var(--c-danger)', 'var(--c-danger-soft)'],
    ['warning', 'var(--c-warning)', 'var(--c-warning-soft)'],
  ] as const)('%s text and soft fill', (tone, text, soft) => {
    expect([toneText(tone), toneSoft(tone)]).toEqual([text, soft])
  })

  it('labels every outcome in order', () => {
    expect(outcomeOrder.map((key) => outcomeMeta[key].label)).toEqual(outcomeOrder.map((key) => `crm.common.outcome.${key}`))
  })
})

describe('shared dialogs', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('openComposer overwrites every field of an earlier opening', () => {
    openComposer({ leadId: 1, channel: 'sms', templateId: 4, body: 'Hi' })
    openComposer({ leadId: 2 })
    expect({ ...useDialogStore().composer }).toEqual({ open: true, leadId: 2, channel: null, templateId: null, body: '' })
  })

  it('openTaskDialog without options creates a follow-up', () => {
    openTaskDialog({ leadId: 5, taskId: 9 })
    openTaskDialog()
    expect({ ...useDialogStore().taskDialog }).toEqual({ open: true, leadId: null, taskId: null })
  })
})

describe('useStartCall', () => {
  it('drops a script parameter of an earlier call', async () => {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/:any(.*)*', component: { render: () => null } }],
    })
    await router.push('/calls/live/1?script=4')
    let start: ReturnType<typeof useStartCall> = () => Promise.resolve()
    mount(defineComponent({ setup: () => ((start = useStartCall()), () => h('i')) }), { global: { plugins: [router] } })
    await start(7)
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/calls/live/7')
    await start(7, 3)
    expect(router.currentRoute.value.fullPath).toBe('/calls/live/7?script=3')
  })
})
