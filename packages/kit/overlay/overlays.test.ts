import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, createWebHistory } from 'vue-router'
import { kitTestSetup } from '../testing/setup'
import UiDialog from './UiDialog.vue'
import UiDrawer from './UiDrawer.vue'
import DropdownMenu from './DropdownMenu.vue'
import UiTooltip from './UiTooltip'
import TextInput from '../field/TextInput.vue'
import { anyLayerOpen } from './layers'
import { resetTooltipTiming } from './placement'

beforeEach(() => kitTestSetup())
afterEach(() => {
  document.body.innerHTML = ''
  vi.useRealTimers()
  resetTooltipTiming()
})

async function settle(): Promise<void> {
  await flushPromises()
  await nextTick()
  await new Promise((resolve) => setTimeout(resolve, 0))
  await flushPromises()
}

function escape(target: EventTarget = document.activeElement ?? document.body): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
}

function mountDialog(props: Record<string, unknown>, body: () => unknown = () => h('input', { name: 'first' })) {
  const open = ref(true)
  const closed = vi.fn()
  const Host = defineComponent(
    () => () =>
      h(
        UiDialog,
        { title: 'Edit lead', open: open.value, 'onUpdate:open': (v: boolean) => (open.value = v), onClosed: closed, ...props },
        { default: body },
      ),
  )
  const wrapper = mount(Host, { attachTo: document.body })
  return { wrapper, open, closed }
}

describe('UiDialog', () => {
  it('focuses the first field of its body and names itself by the title', async () => {
    const { wrapper } = mountDialog({})
    await settle()
    const dialog = document.querySelector('[role="dialog"]') as HTMLElement
    expect(dialog.getAttribute('aria-labelledby')).toBe(document.querySelector('.ui-dialog__title')?.id)
    expect((document.activeElement as HTMLInputElement).name).toBe('first')
    expect(anyLayerOpen.value).toBe(true)
    wrapper.unmount()
    expect(anyLayerOpen.value).toBe(false)
  })

  it('without a field in its body focuses itself', async () => {
    const { wrapper } = mountDialog({}, () => h('p', 'Nothing to type'))
    await settle()
    expect(document.activeElement).toBe(document.querySelector('.ui-dialog'))
    wrapper.unmount()
  })

  it('closes on Escape and emits closed once it has finished', async () => {
    const { wrapper, open, closed } = mountDialog({})
    await settle()
    escape()
    await settle()
    expect(open.value).toBe(false)
    await settle()
    expect(closed).toHaveBeenCalledOnce()
    wrapper.unmount()
  })

  it('a non-dismissable dialog ignores Escape', async () => {
    const { wrapper, open } = mountDialog({ dismissable: false })
    await settle()
    escape()
    await settle()
    expect(open.value).toBe(true)
    wrapper.unmount()
  })

  it('Escape in a clearable input clears it and leaves the dialog open; a second Escape closes', async () => {
    const text = ref('abc')
    const { wrapper, open } = mountDialog({}, () =>
      h(TextInput, { modelValue: text.value, 'onUpdate:modelValue': (v: string) => (text.value = v), clearable: true }),
    )
    await settle()
    const input = document.querySelector('.ui-dialog input') as HTMLInputElement
    input.focus()
    escape(input)
    await settle()
    expect(text.value).toBe('')
    expect(open.value).toBe(true)
    escape(input)
    await settle()
    expect(open.value).toBe(false)
    wrapper.unmount()
  })
})

describe('UiDrawer bound to the address', () => {
  async function mountDrawer(path: string, memory = true) {
    const router = createRouter({
      history: memory ? createMemoryHistory() : createWebHistory(),
      routes: [{ path: '/:p(.*)', component: { render: () => null } }],
    })
    await router.push(path)
    const wrapper = mount(
      defineComponent(
        () => () =>
          h(
            UiDrawer,
            { queryKey: 'lead', title: 'Lead' },
            { default: ({ value }: { value: string | null }) => h('p', { class: 'v' }, String(value)) },
          ),
      ),
      { global: { plugins: [router] }, attachTo: document.body },
    )
    await settle()
    return { router, wrapper }
  }

  it('is open with the first value of its key', async () => {
    const { wrapper } = await mountDrawer('/leads?lead=42&lead=7')
    expect(document.querySelector('.ui-drawer .v')?.textContent).toBe('42')
    wrapper.unmount()
  })

  it('focuses its panel on opening, counts as an open layer, and closes on Escape', async () => {
    const { router, wrapper } = await mountDrawer('/leads?lead=42')
    expect(document.activeElement).toBe(document.querySelector('.ui-drawer'))
    expect(anyLayerOpen.value).toBe(true)
    escape()
    await settle()
    expect(router.currentRoute.value.fullPath).toBe('/leads')
    expect(anyLayerOpen.value).toBe(false)
    wrapper.unmount()
  })

  it('closing after a typed address replaces the entry without the key', async () => {
    const { router, wrapper } = await mountDrawer('/leads?lead=42&tab=open')
    ;(document.querySelector('.ui-drawer__close') as HTMLElement).click()
    await settle()
    expect(router.currentRoute.value.fullPath).toBe('/leads?tab=open')
    expect(document.querySelector('.ui-drawer')).toBeNull()
    wrapper.unmount()
  })

  it('closing after arriving by an in-app link goes back', async () => {
    const { router, wrapper } = await mountDrawer('/leads', false)
    await router.push('/leads?lead=5')
    await settle()
    const back = vi.spyOn(router, 'back')
    ;(document.querySelector('.ui-drawer__close') as HTMLElement).click()
    await settle()
    expect(back).toHaveBeenCalledOnce()
    wrapper.unmount()
  })
})

describe('the dialog and the drawer frame', () => {
  // What the page puts in each place, and the drawer hands its address value to each.
  const slots = {
    title: ({ value }: { value?: string | null }) => h('span', { class: 'own-title' }, `Lead ${value ?? ''}`.trim()),
    'header-actions': () => h('button', { class: 'own-action' }, 'Pin'),
    default: () => h('p', { class: 'own-body' }, 'Body'),
    footer: () => h('button', { class: 'own-save' }, 'Save'),
  }

  it.each([
    ['dialog', 'Lead'],
    ['drawer', 'Lead 42'],
  ] as const)('the %s puts its title, actions, body and footer in their places', async (kind, title) => {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)', component: { render: () => null } }] })
    await router.push('/leads?lead=42')
    const description = 'Called twice'
    const wrapper = mount(
      defineComponent(
        () => () =>
          kind === 'drawer'
            ? h(UiDrawer, { queryKey: 'lead', description }, slots)
            : h(UiDialog, { title: 'Lead', open: true, description }, { ...slots, title: undefined }),
      ),
      { global: { plugins: [router] }, attachTo: document.body },
    )
    await settle()
    const part = (name: string) => document.querySelector(`.ui-${kind}__${name}`)
    expect(part('title')?.textContent?.trim()).toBe(title)
    expect(part('description')?.textContent?.trim()).toBe('Called twice')
    expect(part('header')?.querySelector('.own-action')).not.toBeNull()
    expect(part('body')?.querySelector('.own-body')).not.toBeNull()
    expect(part('footer')?.querySelector('.own-save')).not.toBeNull()
    expect(document.querySelector(`[role="dialog"].ui-${kind}.ui-${kind}-md`)).not.toBeNull()
    wrapper.unmount()
  })
})

describe('DropdownMenu', () => {
  it('loads its panel on first click, then runs the chosen item and closes', async () => {
    await import('./UiMenuPanel.vue')
    const onSelect = vi.fn()
    const wrapper = mount(DropdownMenu, {
      props: { items: [{ label: 'Rename', onSelect }, { type: 'separator' }, { label: 'Delete', danger: true }] },
      slots: { trigger: '<button class="t">More</button>' },
      attachTo: document.body,
    })
    const trigger = wrapper.get('button.t')
    expect(trigger.attributes()).toMatchObject({ 'aria-haspopup': 'menu', 'aria-expanded': 'false' })
    await trigger.trigger('click')
    await settle()
    expect(wrapper.emitted('update:open')?.at(-1)).toEqual([true])
    await wrapper.setProps({ open: true })
    await settle()
    const rows = [...document.querySelectorAll('[role="menuitem"]')]
    expect(rows.map((r) => r.textContent?.trim())).toEqual(['Rename', 'Delete'])
    expect(rows[1]?.hasAttribute('data-danger')).toBe(true)
    ;(rows[0] as HTMLElement).click()
    await settle()
    expect(onSelect).toHaveBeenCalledOnce()
    expect(wrapper.emitted('update:open')?.at(-1)).toEqual([false])
    wrapper.unmount()
    // The first load of the headless menu library is slow on a busy machine.
  }, 30_000)
})

describe('UiTooltip', () => {
  function mountTip(props: Record<string, unknown> = { content: 'Call' }) {
    return mount(UiTooltip, { props, slots: { default: '<!-- note --><button class="b">x</button>' }, attachTo: document.body })
  }
  const tipEl = () => document.querySelector('[role="tooltip"]')

  it('opens after the delay for a mouse, never for touch, and describes its element', async () => {
    vi.useFakeTimers()
    const wrapper = mountTip()
    const button = wrapper.get('button.b')
    await button.trigger('pointerenter', { pointerType: 'touch' })
    vi.advanceTimersByTime(500)
    await nextTick()
    expect(tipEl()).toBeNull()
    await button.trigger('pointerenter', { pointerType: 'mouse' })
    vi.advanceTimersByTime(449)
    await nextTick()
    expect(tipEl()).toBeNull()
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(tipEl()?.textContent).toContain('Call')
    expect(button.attributes('aria-describedby')).toBe(tipEl()?.id)
    await button.trigger('pointerdown')
    expect(tipEl()).toBeNull()
    await button.trigger('pointerenter', { pointerType: 'mouse' })
    await nextTick()
    expect(tipEl()).toBeNull()
    wrapper.unmount()
  })

  it('opens at once for keyboard focus and closes on Escape and on any scroll', async () => {
    vi.spyOn(Element.prototype, 'matches').mockImplementation(function (this: Element, selector: string) {
      return selector === ':focus-visible' || this.closest(selector) === this
    })
    const wrapper = mountTip()
    const button = wrapper.get('button.b')
    await button.trigger('focus')
    expect(tipEl()).not.toBeNull()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(tipEl()).toBeNull()
    await button.trigger('focus')
    window.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(tipEl()).toBeNull()
    wrapper.unmount()
  })

  it('adds nothing without content or when disabled', async () => {
    vi.spyOn(Element.prototype, 'matches').mockReturnValue(true)
    for (const props of [{}, { content: 'x', disabled: true }]) {
      const wrapper = mountTip(props)
      await wrapper.get('button.b').trigger('focus')
      expect(tipEl()).toBeNull()
      wrapper.unmount()
    }
  })
})
