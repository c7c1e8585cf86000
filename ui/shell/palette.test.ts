import { describe, expect, it, vi } from 'vitest'
import { filterCommands, groupBySection, leadCommands, type Command } from './palette'

const noop = () => undefined
const actions: Command[] = [{ id: 'action:new-lead', title: 'New lead', section: 'Actions', run: noop }]
const pages: Command[] = ['Overview', 'Leads', 'Pipeline', 'Calls'].map((title) => ({
  id: `page:${title.toLowerCase()}`,
  title,
  section: 'Jump to',
  run: noop,
}))
const leads = leadCommands(
  [
    { id: 7, full_name: 'Dilnoza Karimova', phone: '+998901234567', student_name: 'Aziz', stage_name: 'Trial booked', course_name: 'IELTS' },
    { id: 8, full_name: 'Bekzod Aliyev', phone: '+998915550011', student_name: null, stage_name: 'New', course_name: null },
  ],
  'Leads',
  noop,
)
const commands = [...actions, ...pages, ...leads]
const ids = (list: Command[]) => list.map((command) => command.id)

describe('palette filtering', () => {
  it.each([
    ['nothing typed: actions and pages, no lead', '   ', ['action:new-lead', 'page:overview', 'page:leads', 'page:pipeline', 'page:calls']],
    ['phone digits find the lead', '4567', ['lead:7']],
    ['a word of the name and one of the phone', 'bekzod 555', ['lead:8']],
    ["the student's name finds the parent's lead", 'AZIZ', ['lead:7']],
    ['the section is searched: "jump" lists every page', 'jump', ['page:overview', 'page:leads', 'page:pipeline', 'page:calls']],
    ['"leads" lists the page and every lead', 'leads', ['page:leads', 'lead:7', 'lead:8']],
    ['the subtitle is searched', 'ielts', ['lead:7']],
    ['nothing matches', 'zzz', []],
  ])('%s', (_name, query, expected) => {
    expect(ids(filterCommands(commands, query))).toEqual(expected)
  })

  it('keeps at most the first 40, in list order', () => {
    const many = leadCommands(
      Array.from({ length: 300 }, (_, index) => ({ id: index + 1, full_name: `Lead ${index + 1}` })),
      'Leads',
      noop,
    )
    const kept = filterCommands([...actions, ...pages, ...many], 'a')
    expect(kept).toHaveLength(40)
    expect(ids(kept).slice(0, 4)).toEqual(['action:new-lead', 'page:leads', 'page:calls', 'lead:1'])
  })

  it('groups by section in the order of each first command', () => {
    const groups = groupBySection(filterCommands(commands, 'e'))
    expect(groups.map((group) => [group.section, group.commands.length])).toEqual([
      ['Actions', 1],
      ['Jump to', 3],
      ['Leads', 2],
    ])
  })

  it('builds lead commands with subtitle, person and an opener', () => {
    const open = vi.fn()
    const [first] = leadCommands([{ id: 7, full_name: 'Dilnoza', stage_name: '', course_name: 'IELTS', phone: '90' }], 'Leads', open)
    expect(first).toMatchObject({ id: 'lead:7', subtitle: 'IELTS', person: 'Dilnoza', keywords: '90 ' })
    first?.run()
    expect(open).toHaveBeenCalledWith(7)
  })
})
