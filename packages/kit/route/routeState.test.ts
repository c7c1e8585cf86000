import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { applyPatch, codecs, useRouteStates } from './routeState'

describe('codecs', () => {
  it.each([
    ['string', codecs.string('all'), undefined, 'all'],
    ['string', codecs.string(), ['a', 'b'], 'a'],
    ['number', codecs.number(1), 'x', 1],
    ['number', codecs.number(1), '3', 3],
    ['number', codecs.number(1), '', 1],
    ['optionalNumber', codecs.optionalNumber(), 'Infinity', null],
    ['optionalNumber', codecs.optionalNumber(), '7', 7],
    ['enum', codecs.enum(['open', 'done'], 'open'), 'gone', 'open'],
    ['enum', codecs.enum(['open', 'done'], 'open'), 'done', 'done'],
    ['list', codecs.list(), ['a,b', 'c', ',', null], ['a', 'b', 'c']],
    ['list', codecs.list(), undefined, []],
    ['day', codecs.day(), '2026-12-08', '2026-12-08'],
    ['day', codecs.day(), '2026-12-8', null],
  ] as const)('%s reads %j as %j', (_name, codec, raw, value) => {
    expect((codec.read as (r: unknown) => unknown)(raw)).toEqual(value)
  })

  it.each([
    ['string default', codecs.string('all').write('all'), null],
    ['string empty', codecs.string('all').write(''), null],
    ['number default', codecs.number(1).write(1), null],
    ['number', codecs.number(1).write(4), '4'],
    ['enum default', codecs.enum(['a', 'b'], 'a').write('a'), null],
    ['list', codecs.list().write(['x', 'y']), ['x', 'y']],
    ['empty list', codecs.list().write([]), null],
    ['day null', codecs.day().write(null), null],
  ])('%s writes %j', (_name, written, expected) => {
    expect(written).toEqual(expected)
  })

  it('a patch removes keys set to nothing or an empty list and replaces the others', () => {
    expect(applyPatch({ a: '1', b: '2', c: ['x'] }, { a: null, b: '3', c: [], d: ['p', 'q'] })).toEqual({ b: '3', d: ['p', 'q'] })
  })
})

describe('useRouteStates', () => {
  it('merges changes made in one step into one replacement that keeps path and fragment', async () => {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)', component: { render: () => null } }] })
    await router.push('/leads?stage=new#top')
    const before = window.history.length
    const make = () => useRouteStates({ stage: codecs.string(), page: codecs.number(1) })
    let state!: ReturnType<typeof make>
    mount(
      defineComponent(() => {
        state = make()
        return () => h('div')
      }),
      { global: { plugins: [router] } },
    )
    const replace = router.replace.bind(router)
    const calls: unknown[] = []
    router.replace = (to) => {
      calls.push(to)
      return replace(to)
    }
    state.stage.value = 'won'
    state.page.value = 3
    await flushPromises()
    await nextTick()
    expect(calls).toHaveLength(1)
    expect(router.currentRoute.value.fullPath).toBe('/leads?stage=won&page=3#top')
    state.reset()
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/leads#top')
    expect(window.history.length).toBe(before)
  })
})
