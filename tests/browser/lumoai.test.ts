import { describe, expect, it } from 'vitest'
import { sampleSuiteForFlows } from './harness'

// The assistant against the real engine on the sample centre: reached from the
// command palette, a question typed and sent, its answer shown from Markdown,
// and a link inside the answer followed to its page.

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

describe('LumoAI against the engine', () => {
  it('asks a question from the palette’s page and follows a link in the answer', async () => {
    const page = await suite.open(tokens.admin, '/')
    await page.keyboard.press('Control+k')
    await page.waitForSelector('[data-palette-input]')
    await page.fill('[data-palette-input]', 'ask lumoai')
    await page.waitForSelector('[data-command="action:ask-lumoai"]')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-lumoai-page]')
    expect(new URL(page.url()).pathname).toBe('/lumoai')

    // As in any chat box: Shift+Enter adds a line, Enter asks, and the box says so.
    expect(await page.textContent('[data-ai-hint]')).toBe('Enter asks, Shift+Enter starts a new line')
    await page.click('[data-ai-question]')
    await page.keyboard.type('What happened')
    await page.keyboard.press('Shift+Enter')
    expect(await page.inputValue('[data-ai-question]')).toBe('What happened\n')
    await page.keyboard.press('Backspace')
    await page.keyboard.type(' today?')
    await page.keyboard.press('Enter')
    const answer = page.locator('[data-ai-message][data-role="assistant"]')
    await answer.waitFor()
    expect(await answer.locator('h3').first().textContent()).toBe('Today so far')
    expect(await answer.textContent()).toContain('LumoAI · on this computer')
    expect(new URL(page.url()).searchParams.get('conversation')).toMatch(/^\d+$/)
    await page.waitForSelector('[data-ai-conversations] [data-ai-conversation]')
    expect(await page.textContent('[data-ai-conversations]')).toContain('What happened today?')

    // Whatever comes first today, the answer's one link goes to its page.
    const link = answer.locator('[data-answer] a')
    expect(await link.count()).toBe(1)
    const target = (await link.getAttribute('href')) ?? ''
    expect(['/calls', '/inbox', '/tasks', '/pipeline']).toContain(target)
    await link.click()
    await page.waitForFunction((path) => location.pathname === path, target)
    await page.waitForSelector('[data-lumoai-page]', { state: 'detached' })
    await page.close()
  })
})
