import { beforeAll, describe, expect, it } from 'vitest'
import { SAMPLE_PASSWORD, sampleSuiteForFlows } from './harness'
import { snapshot } from './measure'

// The sign-in page of the sample centre offers its people as cards that sign
// in with one click. Leadership adds two people: one with a password of their
// own, who is no card (the sample password does not open the account), and
// one with the sample password and no title, whose card says what they do.

const suite = sampleSuiteForFlows(['admin'])

const ROLE: Record<string, string> = { en: 'Admissions manager', ru: 'Менеджер приёма', uz: 'Qabul menejeri' }
const cases = ['en', 'ru', 'uz'].flatMap((lang) => [390, 1480].map((width) => ({ lang, width })))

beforeAll(async () => {
  const add = (username: string, password: string) =>
    suite.desk.ask('users.save', { user: { username, full_name: `${username} Added`, role: 'agent', title: '', password } }, suite.tokens.admin)
  await add('ownpass', 'a-password-of-their-own')
  await add('samplepass', SAMPLE_PASSWORD)
})

describe('the sample’s one-click accounts', () => {
  it.each(cases)('lists only accounts the sample password opens, each with its role, at $width px in $lang', async ({ lang, width }) => {
    const page = await suite.signedOut(width)
    await page.evaluate((language) => localStorage.setItem('corvantis.language', JSON.stringify(language)), lang)
    await page.goto(`${suite.server.url}/sign-in`)
    await page.waitForSelector('[data-account="samplepass"]')
    await page.locator('[data-account="samplepass"]').scrollIntoViewIfNeeded()
    await snapshot(page, `sign-in-cards-${lang}-${width}`)
    expect(await page.locator('[data-account="ownpass"]').count()).toBe(0)
    const roles = await page.locator('[data-account-role]').allTextContents()
    expect(roles.filter((role) => role === 'agent' || role === 'admin')).toEqual([])
    expect((await page.textContent('[data-account="samplepass"] [data-account-role]'))?.trim()).toBe(ROLE[lang])

    await page.locator('[data-account="samplepass"]').click()
    await page.waitForFunction(() => location.pathname !== '/sign-in')
    const token = await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))
    expect((await suite.engine.call('auth.me', {}, token)).data).toMatchObject({ username: 'samplepass' })
    await page.evaluate(() => localStorage.clear())
    await page.close()
  })
})
