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

/**
 * The contrast of each matched text against what is drawn behind it (WCAG's
 * ratio, 1 to 21): the text's colour faded by its own and its ancestors'
 * opacity, over the backgrounds of its ancestors laid one on another.
 */
export async function textContrasts(page: Page, selector: string): Promise<{ text: string; ratio: number }[]> {
  return page.$$eval(selector, (elements) => {
    type Colour = { r: number; g: number; b: number; a: number }
    // Computed colours come as rgb()/rgba() in 0..255, or as color(srgb …) in 0..1 where a theme mixes them.
    const parse = (text: string): Colour => {
      const numbers = (text.match(/[\d.]+/g) ?? []).map(Number)
      const unit = text.startsWith('color(') ? 255 : 1
      return { r: (numbers[0] ?? 0) * unit, g: (numbers[1] ?? 0) * unit, b: (numbers[2] ?? 0) * unit, a: numbers[3] ?? 1 }
    }
    const over = (top: Colour, below: Colour): Colour => ({
      r: top.r * top.a + below.r * (1 - top.a),
      g: top.g * top.a + below.g * (1 - top.a),
      b: top.b * top.a + below.b * (1 - top.a),
      a: 1,
    })
    const luminance = (c: Colour) => {
      const channel = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4)
      return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    const behind = (element: Element): Colour => {
      const layers: Colour[] = []
      for (let at: Element | null = element; at; at = at.parentElement) {
        const colour = parse(getComputedStyle(at).backgroundColor)
        if (colour.a > 0) layers.push(colour)
        if (colour.a >= 1) break
      }
      return layers.reduceRight((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 })
    }
    return elements.map((element) => {
      let opacity = 1
      for (let at: Element | null = element; at; at = at.parentElement) opacity *= Number(getComputedStyle(at).opacity)
      const background = behind(element)
      const colour = parse(getComputedStyle(element).color)
      const text = over({ ...colour, a: colour.a * opacity }, background)
      const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a) as [number, number]
      return { text: element.textContent?.trim() ?? '', ratio: Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100 }
    })
  })
}

/**
 * Texts a person cannot read whole: cut short inside their own box, or drawn
 * past the box of the element that holds them (where that one is narrower).
 */
export async function clippedTexts(page: Page, selector: string) {
  return page.$$eval(selector, (elements) =>
    elements.flatMap((element) => {
      const text = element.textContent?.trim() ?? ''
      if (element.scrollWidth > element.clientWidth + 1) return [`${text}: ${element.scrollWidth} in ${element.clientWidth}`]
      const box = element.getBoundingClientRect()
      const holder = element.parentElement?.getBoundingClientRect()
      if (holder && (box.left < holder.left - 1 || box.right > holder.right + 1))
        return [`${text}: ${Math.round(box.left)}–${Math.round(box.right)} past ${Math.round(holder.left)}–${Math.round(holder.right)}`]
      return []
    }),
  )
}
