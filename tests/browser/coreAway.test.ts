import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  launchBrowser,
  requireBuild,
  routeBridge,
  serveDist,
  startEngine,
  startSampleDesk,
  type Browser,
  type Engine,
  type SampleDesk,
} from './harness'
import { snapshot } from './measure'

// A desk whose core stops and starts again under an open page, and the
// sentences the interface says of it (and of a refused password) in the
// person's language.

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let engine: Engine
let desk: SampleDesk
let token: string
/** While true, the page's calls are refused as by a core that is not running. */
let coreDown = false
/** The page's calls refused since the core went down. */
let refused = 0

beforeAll(async () => {
  requireBuild()
  server = await serveDist()
  browser = await launchBrowser()
  engine = await startEngine({ sample: true })
  await routeBridge(browser.context, () => {
    if (!coreDown) return engine.port
    refused++
    return null
  })
  desk = await startSampleDesk(engine)
  token = await desk.tokenOf(desk.accounts.find((account) => account.role === 'admin')!.username)
})

// A flow that fails with the core down leaves it up for the next one.
afterEach(() => {
  coreDown = false
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await engine?.stop()
})

type Language = 'en' | 'ru' | 'uz'

const OFFLINE_TITLE: Record<Language, string> = {
  en: 'The CRM core is not answering',
  ru: 'Ядро CRM не отвечает',
  uz: 'CRM yadrosi javob bermayapti',
}
const CORE_NOT_RUNNING: Record<Language, string> = {
  en: 'The Corvantis CRM core is not running.',
  ru: 'Ядро Corvantis CRM не запущено.',
  uz: 'Corvantis CRM yadrosi ishlamayapti.',
}
const WRONG_PASSWORD: Record<Language, string> = {
  en: 'The username or password is not right.',
  ru: 'Неверное имя пользователя или пароль.',
  uz: 'Foydalanuvchi nomi yoki parol noto‘g‘ri.',
}

/** A page of the given width whose remembered language is `lang`, with the token kept or no session. */
async function pageIn(lang: Language, width: number, session: string | null): Promise<Page> {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height: 860 })
  await page.goto(`${server.url}/sign-in`)
  await page.evaluate(
    ([language, kept]) => {
      localStorage.clear()
      localStorage.setItem('corvantis.language', JSON.stringify(language))
      if (kept) localStorage.setItem('corvantis.crm.token', kept)
    },
    [lang, session] as const,
  )
  return page
}

const path = (page: Page) => {
  const address = new URL(page.url())
  return `${address.pathname}${address.search}`
}

describe('a page reloaded while the core is down', () => {
  it.each<[Language, number]>([
    ['en', 1480],
    ['ru', 390],
    ['uz', 1480],
  ])('keeps asking and returns to the page that was open when the core is back (%s, %i px)', async (lang, width) => {
    const page = await pageIn(lang, width, token)
    await page.goto(`${server.url}/tasks?view=overdue`)
    await page.waitForSelector('[data-side-nav], [data-tab-bar]')
    expect(path(page)).toBe('/tasks?view=overdue')

    coreDown = true
    refused = 0
    await page.reload()
    await page.waitForSelector('[data-offline]')
    expect(new URL(page.url()).pathname).toBe('/sign-in')
    expect(await page.textContent('[data-offline]')).toContain(OFFLINE_TITLE[lang])
    await snapshot(page, `core-away-${lang}-${width}`)
    // The page asks again and again while nothing answers, not only once.
    const askedAtReload = refused
    await expect.poll(() => refused, { timeout: 60_000 }).toBeGreaterThan(askedAtReload + 2)

    coreDown = false
    await page.waitForURL((address) => address.pathname === '/tasks', { timeout: 60_000 })
    expect(path(page)).toBe('/tasks?view=overdue')
    await page.waitForSelector('[data-side-nav], [data-tab-bar]')
    expect(await page.$('[data-offline]')).toBeNull()
    expect(await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))).toBe(token)
    await snapshot(page, `core-back-${lang}-${width}`)
    await page.close()
  })

  it('opens the page that was open on a reload of the sign-in address once the core answers', async () => {
    const page = await pageIn('en', 1480, token)
    await page.goto(`${server.url}/sign-in?next=${encodeURIComponent('/leads?stage=new')}`)
    await page.waitForURL((address) => address.pathname === '/leads', { timeout: 60_000 })
    expect(path(page)).toBe('/leads?stage=new')
    await page.close()
  })
})

describe('the interface’s own sentences in the person’s language', () => {
  it.each<[Language, number]>([
    ['en', 1480],
    ['ru', 390],
    ['uz', 1480],
    ['ru', 1480],
    ['uz', 390],
  ])('tells a refused password and a core that is not running in %s (%i px)', async (lang, width) => {
    const admin = desk.accounts.find((account) => account.role === 'admin')!
    const page = await pageIn(lang, width, null)
    await page.reload()
    await page.waitForSelector('[data-sign-in-form]')
    await page.fill('[data-username]', admin.username)
    await page.fill('[data-password]', 'not-the-password')
    await page.click('[data-sign-in-submit]')
    await page.waitForSelector('[data-sign-in-error]')
    expect((await page.textContent('[data-sign-in-error]'))?.trim()).toBe(WRONG_PASSWORD[lang])
    await snapshot(page, `wrong-password-${lang}-${width}`)

    coreDown = true
    await page.fill('[data-password]', admin.password)
    await page.click('[data-sign-in-submit]')
    await page.waitForFunction((wanted) => document.querySelector('[data-sign-in-error]')?.textContent?.trim() === wanted, CORE_NOT_RUNNING[lang], {
      timeout: 30_000,
    })
    await snapshot(page, `core-not-running-${lang}-${width}`)
    await page.close()
  })
})
