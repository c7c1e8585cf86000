import type { Locator, Page } from 'playwright-core'

// What a person sees of a page's layout, measured in the browser: what sticks
// out past the screen, what scrolls sideways, what is drawn shorter than it is.

export interface Box {
  x: number
  y: number
  width: number
  height: number
}

/** What sticks out past the screen: the page's own sideways scroll and the elements beyond the right edge. */
export async function overflow(page: Page, within = 'main *, [data-live-header] *') {
  return page.evaluate((selector) => {
    const root = document.scrollingElement ?? document.documentElement
    const edge = window.innerWidth
    // Hidden inside a box that clips it (a scroller, a chart) which itself ends on screen.
    const clipped = (element: Element) => {
      for (let parent = element.parentElement; parent; parent = parent.parentElement) {
        const clips = getComputedStyle(parent).overflowX !== 'visible'
        if (clips && parent.getBoundingClientRect().right <= edge + 1) return true
      }
      return false
    }
    const beyond = [...document.querySelectorAll(selector)]
      .filter((element) => {
        const box = element.getBoundingClientRect()
        return box.width > 0 && box.height > 0 && box.right > edge + 1 && !clipped(element)
      })
      .map((element) => `${element.tagName.toLowerCase()}.${[...element.classList].join('.')} → ${Math.round(element.getBoundingClientRect().right)}`)
    return { page: root.scrollWidth - root.clientWidth, beyond: beyond.slice(0, 5) }
  }, within)
}

/** Boxes that scroll sideways because their content is wider than they are. */
export async function sidewaysScrollers(page: Page, within = 'main *') {
  return page.evaluate(
    (selector) =>
      [...document.querySelectorAll(selector)]
        .filter((element) => {
          const style = getComputedStyle(element)
          return ['auto', 'scroll'].includes(style.overflowX) && element.scrollWidth > element.clientWidth + 1
        })
        .map((element) => `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}: ${element.scrollWidth} in ${element.clientWidth}`),
    within,
  )
}

/** Texts drawn shorter than they are: an ellipsis or a clip hides part of them. */
export async function cutTexts(page: Page, selector: string) {
  return page.$$eval(selector, (elements) =>
    elements
      .filter((element) => element.scrollWidth > element.clientWidth + 1)
      .map((element) => `${element.textContent?.trim()} (${element.scrollWidth} in ${element.clientWidth})`),
  )
}

/** Texts that take more than one line: their words sit on more than one line's height. */
export async function wrappedTexts(page: Page, selector: string) {
  return page.$$eval(selector, (elements) =>
    elements
      .filter((element) => {
        const range = document.createRange()
        range.selectNodeContents(element)
        const lines = [...range.getClientRects()].filter((rect) => rect.width > 0 && rect.height > 0)
        const tops = lines.map((rect) => rect.top + rect.height / 2)
        const lineHeight = Math.min(...lines.map((rect) => rect.height))
        return tops.length > 1 && Math.max(...tops) - Math.min(...tops) > lineHeight / 2
      })
      .map((element) => `${element.textContent?.trim()} (${element.getBoundingClientRect().height} px high)`),
  )
}

/** The element's box on the screen; fails when it is not drawn. */
export async function boxOf(target: Locator): Promise<Box> {
  const box = await target.boundingBox()
  if (!box || box.width === 0 || box.height === 0) throw new Error(`${target.toString()} is not drawn`)
  return box
}

export function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5
}

/** True when the box lies within the screen's width. */
export function onScreen(box: Box, width: number): boolean {
  return box.x >= -0.5 && box.x + box.width <= width + 0.5
}

/** Waits until no transition or finite animation is running, so boxes are where they end. */
export async function settled(page: Page): Promise<void> {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForFunction(() =>
    document.getAnimations().every((animation) => animation.playState !== 'running' || animation.effect?.getComputedTiming().iterations === Infinity),
  )
}

/** Keeps a picture of the page for a person to look at, when CORVANTIS_SHOTS names a folder. */
export async function snapshot(page: Page, name: string): Promise<void> {
  const folder = process.env.CORVANTIS_SHOTS
  if (folder) await page.screenshot({ path: `${folder}/${name}.png` })
}
