import type { Locator, Page } from 'playwright-core'

export interface PanelLook {
  /** The choice's centre is the choice itself (or inside it), not whatever else is drawn there. */
  onTop: boolean
  background: string
  shadow: string
  radius: string
  zIndex: number
}

/** The colour a theme token resolves to on the page, in the browser's computed form. */
export async function tokenColour(page: Page, token: string): Promise<string> {
  return page.evaluate((name) => {
    const probe = document.createElement('div')
    probe.style.background = `var(${name})`
    document.body.append(probe)
    const colour = getComputedStyle(probe).backgroundColor
    probe.remove()
    return colour
  }, token)
}

/**
 * What a person sees of a choice in a floating panel: whether the pointer at
 * its centre reaches it, and the look of the panel that holds it.
 */
export async function panelLook(choice: Locator): Promise<PanelLook> {
  await choice.scrollIntoViewIfNeeded()
  return choice.evaluate((element) => {
    const box = element.getBoundingClientRect()
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
    const wrapper = element.closest('[data-reka-popper-content-wrapper]')
    const panel = wrapper?.firstElementChild
    if (!wrapper || !panel) throw new Error('the choice is not in a floating panel')
    const style = getComputedStyle(panel)
    return {
      onTop: hit !== null && element.contains(hit),
      background: style.backgroundColor,
      shadow: style.boxShadow,
      radius: style.borderTopLeftRadius,
      zIndex: Number(getComputedStyle(wrapper).zIndex),
    }
  })
}

/**
 * Clicks a choice of an open floating panel with the pointer, after checking
 * that it is drawn on top of everything; answers the panel's look.
 */
export async function clickInPanel(choice: Locator, timeoutMs = 30_000): Promise<PanelLook> {
  await choice.waitFor({ state: 'visible' })
  // A panel that has just opened may still be sliding into place on a busy
  // machine: it is looked at again until its choice is on top, and only a
  // choice still covered after the deadline fails.
  const giveUp = Date.now() + timeoutMs
  let look = await panelLook(choice)
  while (!look.onTop && Date.now() < giveUp) {
    await choice.page().evaluate(() => new Promise((drawn) => requestAnimationFrame(drawn)))
    look = await panelLook(choice)
  }
  if (!look.onTop) throw new Error(`the choice "${await choice.textContent()}" is covered where the pointer would click it`)
  await choice.click()
  return look
}

/** Opens a floating panel by clicking its trigger with the pointer, then clicks the choice in it (see clickInPanel). */
export async function pickByPointer(trigger: Locator, choice: Locator): Promise<PanelLook> {
  await trigger.click()
  return clickInPanel(choice)
}
