import { describe, expect, it } from 'vitest'
import { activeEntry, addressHost, allEntries, buildNavigation, phoneLayout, type NavModel } from './nav'

const t = (key: string) => key
const badges = { inbox: 3, tasks: 2, queue: 150, notifications: 1 }
const admin = buildNavigation({ isAdmin: true, userId: 1, badges, t })
const agent = buildNavigation({ isAdmin: false, userId: 3, badges, t })

function entry(model: NavModel, key: string) {
  const found = allEntries(model).find((candidate) => candidate.key === key)
  if (!found) throw new Error(`no entry ${key}`)
  return found
}

describe('the navigation model by role', () => {
  it.each([
    ['administrator', admin, 'crm.nav.overview', 'o', 'crm.nav.team', '/team'],
    ['agent', agent, 'crm.nav.today', 't', 'crm.nav.coach', '/team/3'],
  ])('%s: home and team entries', (_role, model, homeTitle, homeKey, teamTitle, teamPath) => {
    expect(entry(model, 'home')).toMatchObject({ title: homeTitle, hotkey: homeKey, path: '/' })
    expect(entry(model, 'team')).toMatchObject({ title: teamTitle, path: teamPath, hotkey: 'm' })
  })

  it('carries the badges on calls (queue), inbox (urgent) and follow-ups', () => {
    expect(entry(admin, 'calls')).toMatchObject({ badge: 150 })
    expect(entry(admin, 'inbox')).toMatchObject({ badge: 3, urgent: true })
    expect(entry(admin, 'tasks')).toMatchObject({ badge: 2 })
    expect(entry(admin, 'leads').badge).toBeUndefined()
  })

  it('lists the groups and hotkeys in model order', () => {
    expect(admin.groups.map((group) => group.id)).toEqual(['main', 'reach', 'insight'])
    expect(
      allEntries(agent)
        .map((candidate) => candidate.hotkey ?? '-')
        .join(''),
    ).toBe('tlpcif---amrs')
  })
})

describe('the active entry', () => {
  it.each([
    ['/', admin, 'home'],
    ['/calls/live/12', admin, 'calls'],
    ['/leads', admin, 'leads'],
    ['/leads/x', admin, 'leads'],
    ['/leadsx', admin, null],
    ['/team/3', agent, 'team'],
    ['/team/3', admin, 'team'],
    ['/settings/users', agent, 'settings'],
    ['/nowhere', admin, null],
  ])('%s', (path, model, expected) => {
    expect(activeEntry(allEntries(model), path)?.key ?? null).toBe(expected)
  })

  it('takes the longest matching path', () => {
    const entries = [
      { ...entry(admin, 'team'), key: 'short' },
      { ...entry(admin, 'team'), key: 'long', path: '/team/3' },
    ]
    expect(activeEntry(entries, '/team/3/calls')?.key).toBe('long')
  })
})

describe('the phone tab bar', () => {
  it('has the home entry, Leads, Pipeline and Calls as tabs and the rest in the sheet', () => {
    const { tabs, sheet } = phoneLayout(agent, 'Mine')
    expect(tabs.map((tab) => tab.key)).toEqual(['home', 'leads', 'pipeline', 'calls'])
    expect(sheet.map((group) => [group.id, group.entries.map((tile) => tile.key)])).toEqual([
      ['main', ['inbox', 'tasks']],
      ['reach', ['campaigns', 'automations', 'library']],
      ['insight', ['lumoai', 'team', 'reports']],
      ['mine', ['settings']],
    ])
    expect(sheet[3]?.title).toBe('Mine')
  })
})

describe('addressHost', () => {
  it.each([
    ['https://tavrin.orvel.uz/crm/desk', 'tavrin.orvel.uz'],
    ['http://127.0.0.1:8080', '127.0.0.1:8080'],
    ['centre.example/x', 'centre.example'],
    ['', ''],
    [undefined, ''],
  ])('%s', (url, host) => {
    expect(addressHost(url)).toBe(host)
  })
})
