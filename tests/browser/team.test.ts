import { beforeAll, describe, expect, it } from 'vitest'
import { sampleSuiteForFlows } from './harness'

// The team page and the report cards against the real engine on the sample
// centre: leadership opens the team and an agent's card, an agent opens
// "My coach" from the navigation and sees their own card.

interface Card {
  user: { id: number; full_name: string }
  grade: string
  score: number
  rubric: unknown[]
}
interface Team {
  agents: Card[]
  insights: { id: string; title: string }[]
  team_grade: string
}

const suite = sampleSuiteForFlows(['admin', 'agent'])
const { tokens } = suite
let agentId: number

beforeAll(async () => {
  agentId = (await suite.desk.ask<{ id: number }>('auth.me', {}, tokens.agent)).id
})

describe('the team page', () => {
  it('shows leadership the team and opens an agent’s card from its row', async () => {
    const team = await suite.desk.ask<Team>('ai.team', { days: 30 }, tokens.admin)
    const page = await suite.open(tokens.admin, '/team')
    await page.waitForSelector('[data-page="team"] [data-team-agent]')
    expect(await page.locator('[data-team-agent]').count()).toBe(team.agents.length)
    expect(await page.textContent('[data-team-grade]')).toContain(team.team_grade)
    // A follow-up that falls due between the two reads moves a count on: the
    // page shows the report as it was read before it, or as it is read after.
    const after = await suite.desk.ask<Team>('ai.team', { days: 30 }, tokens.admin)
    for (const insight of team.insights) {
      const shown = (await page.textContent(`[data-insight="${insight.id}"]`)) ?? ''
      const titles = [insight.title, after.insights.find((one) => one.id === insight.id)?.title ?? insight.title]
      expect(
        titles.some((title) => shown.includes(title)),
        `${shown} shows one of ${titles.join(' / ')}`,
      ).toBe(true)
    }

    // The week's report follows the switch, into the address.
    await page.click('[data-period] >> text=7 days')
    await page.waitForURL(/days=7/)

    const second = team.agents[1] ?? team.agents[0]
    if (!second) throw new Error('the sample has no agents')
    await page.click(`[data-team-agent="${second.user.id}"]`)
    await page.waitForURL(new RegExp(`/team/${second.user.id}\\?days=7`))
    await page.waitForSelector('[data-page="team-member"] [data-card-rubric] li')
    expect(await page.locator('[data-card-rubric] li').count()).toBe(7)
    expect(await page.textContent('h1')).toContain(second.user.full_name)
    const card = await suite.desk.ask<Card>('ai.agent', { user_id: second.user.id, days: 7 }, tokens.admin)
    expect(await page.textContent('[data-card-grade]')).toContain(card.grade)
    expect(await page.locator('[data-card-hours] li').count()).toBe(14)

    // The card leads back to the team, in the same period.
    await page.locator('[data-page="team-member"]').getByRole('link', { name: 'Team & AI coach' }).click()
    await page.waitForURL(/\/team\?days=7$/)
    await page.waitForSelector('[data-page="team"] [data-team-agent]')
    await page.close()
  })

  it('gives an agent their own card under “My coach”', async () => {
    const page = await suite.open(tokens.agent, '/')
    await page.click('[data-side-nav] [data-nav-key="team"]')
    await page.waitForURL(new RegExp(`/team/${agentId}$`))
    await page.waitForSelector('[data-page="team-member"] [data-card-summary]')
    expect(await page.textContent('h1')).toContain('My coach')
    const card = await suite.desk.ask<Card>('ai.agent', { user_id: agentId, days: 30 }, tokens.agent)
    expect(await page.textContent('[data-card-grade]')).toContain(String(card.score))
    await page.close()
  })
})
