import { describe, expect, it } from 'vitest'
import { sampleSuiteForFlows } from './harness'

// The follow-ups page and the task dialog against the real engine: a tick
// that completes a follow-up and the toast's Undo that opens it again, and a
// follow-up written in the dialog.

interface Task {
  id: number
  title: string
  done_at: string | null
  due_at: string
  kind: string
  assignee_id: number
  lead_id: number | null
}

const suite = sampleSuiteForFlows(['agent'])
const { tokens } = suite

const instant = (ms: number) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z')
const taskNamed = async (title: string) =>
  (await suite.desk.ask<Task[]>('tasks.list', { scope: 'all' }, tokens.agent)).find((task) => task.title === title)

describe('the follow-ups page', () => {
  it('ticks a follow-up done, and the toast’s Undo opens it again', async () => {
    const created = await suite.desk.ask<{ lead: { id: number } }>(
      'leads.create',
      { lead: { full_name: 'Umida Rashidova', phone: '+998935550101' } },
      tokens.agent,
    )
    const task = await suite.desk.ask<Task>(
      'tasks.create',
      { task: { title: 'Call about the trial lesson', lead_id: created.lead.id, due_at: instant(Date.now() - 3_600_000), kind: 'call' } },
      tokens.agent,
    )
    const page = await suite.open(tokens.agent, '/tasks')
    const row = `[data-task-row="${task.id}"]`
    await page.waitForSelector(`[data-task-group="overdue"] ${row}`)
    expect(await page.textContent(row)).toContain('Umida Rashidova')

    // A double click sends one completion: the second click lands on a tick already pending.
    await page.dblclick(`${row} [data-task-tick]`)
    await page.waitForSelector(`.toast[data-toast-id="task-done-${task.id}"]`)
    await page.waitForSelector(row, { state: 'detached' })
    expect((await taskNamed('Call about the trial lesson'))?.done_at).not.toBeNull()

    await page.click(`.toast[data-toast-id="task-done-${task.id}"] .toast__action`)
    await page.waitForSelector(`[data-task-group="overdue"] ${row}`)
    expect((await taskNamed('Call about the trial lesson'))?.done_at).toBeNull()
    await page.close()
  })

  it('adds a follow-up written in the dialog, due in two hours', async () => {
    const page = await suite.open(tokens.agent, '/tasks?view=upcoming')
    await page.click('[data-tasks-add]')
    await page.waitForSelector('[data-task-dialog]')
    // An agent does not choose who does it.
    expect(await page.locator('[data-task-assignee]').count()).toBe(0)
    await page.click('[data-task-save]')
    await page.fill('input[data-task-title]', '')
    await page.click('[data-task-save]')
    await page.waitForSelector('text=Say what needs to be done.')

    await page.fill('input[data-task-title]', 'Send the price list to the Karimovs')
    const before = Date.now()
    await page.click('[data-due-choice="2h"]')
    await page.click('[data-task-save]')
    await page.waitForSelector('.toast:has-text("Follow-up added")')
    await page.waitForSelector('[data-task-dialog]', { state: 'detached' })

    const added = await taskNamed('Send the price list to the Karimovs')
    const me = (await suite.desk.ask<{ id: number }>('auth.me', {}, tokens.agent)).id
    expect(added).toMatchObject({ kind: 'follow_up', assignee_id: me, lead_id: null, done_at: null })
    const due = Date.parse(added?.due_at ?? '')
    expect(due % 300_000).toBe(0)
    expect(due).toBeGreaterThanOrEqual(before + 7_200_000 - 1_000)
    expect(due).toBeLessThan(before + 7_200_000 + 300_000 + 60_000)
    // Two hours ahead may already be tomorrow on the centre's clock (UTC+5).
    const localDay = (ms: number) => new Date(ms + 18_000_000).toISOString().slice(0, 10)
    const view = localDay(due) === localDay(Date.now()) ? 'today' : 'upcoming'
    await page.goto(`${suite.server.url}/tasks?view=${view}`)
    await page.waitForSelector(`[data-task-row="${added?.id}"]`)
    await page.close()
  })

  // The lists give a long note cut; editing another member must keep it whole.
  const note = (chars: number) => ('Notes of the call: wants the evening group, asks about the price. '.repeat(60) + 'END').slice(-chars)
  it.each([
    ['a 1,999-character note', 'title', 1_999],
    ['a 3,000-character note', 'title', 3_000],
    ['a 3,000-character note', 'due time', 3_000],
  ])('keeps %s whole when only the %s is changed', async (_name, change, chars) => {
    const stored = note(chars)
    const title = `Call back about the group ${chars} ${change}`
    const task = await suite.desk.ask<Task & { note: string }>(
      'tasks.create',
      { task: { title, due_at: instant(Date.now() + 86_400_000), kind: 'call', note: stored } },
      tokens.agent,
    )
    const listed = (await suite.desk.ask<(Task & { note: string; cut: string[] })[]>('tasks.list', { scope: 'all' }, tokens.agent)).find(
      (row) => row.id === task.id,
    )
    expect(listed?.cut).toEqual(['note'])

    const page = await suite.open(tokens.agent, '/tasks?view=upcoming')
    const row = `[data-task-row="${task.id}"]`
    await page.waitForSelector(row)
    await page.click(`${row} button[aria-label="More"]`)
    await page.getByRole('menuitem', { name: 'Edit' }).click()
    await page.waitForSelector('[data-task-dialog]')
    expect(await page.inputValue('[data-task-dialog] textarea')).toBe(stored)
    if (change === 'title') await page.fill('input[data-task-title]', `${title}, again`)
    else await page.click('[data-due-choice="week"]')
    await page.click('[data-task-save]')
    await page.waitForSelector('.toast:has-text("Follow-up saved")')
    await page.waitForSelector('[data-task-dialog]', { state: 'detached' })

    const after = await suite.desk.ask<Task & { note: string }>('tasks.get', { id: task.id }, tokens.agent)
    expect(after.note).toBe(stored)
    if (change === 'title') expect(after.title).toBe(`${title}, again`)
    else expect(after.due_at).not.toBe(task.due_at)
    await page.close()
  })

  // The box takes a note as long as the engine keeps: a call's notes pasted
  // in, or a stored long note written on, are saved as typed.
  it.each([
    ['a 1,999-character note pasted into a new follow-up', null, 1_999],
    ['a 1,999-character note written on', 1_999, 0],
    ['a 3,000-character note written on', 3_000, 0],
  ])('saves %s whole', async (_name, storedChars, typedChars) => {
    const title = `Call back with the whole note ${storedChars ?? 'new'} ${typedChars}`
    const stored = storedChars === null ? '' : note(storedChars)
    const added = ' Call at six.'
    const page = await suite.open(tokens.agent, '/tasks?view=upcoming')
    if (storedChars === null) {
      await page.click('[data-tasks-add]')
      await page.waitForSelector('[data-task-dialog]')
      await page.fill('input[data-task-title]', title)
      await page.click('[data-task-dialog] textarea')
      await page.keyboard.insertText(note(typedChars))
    } else {
      const task = await suite.desk.ask<Task>(
        'tasks.create',
        { task: { title, due_at: instant(Date.now() + 86_400_000), kind: 'call', note: stored } },
        tokens.agent,
      )
      await page.goto(`${suite.server.url}/tasks?view=upcoming`)
      const row = `[data-task-row="${task.id}"]`
      await page.waitForSelector(row)
      await page.click(`${row} button[aria-label="More"]`)
      await page.getByRole('menuitem', { name: 'Edit' }).click()
      await page.waitForSelector('[data-task-dialog]')
      await page.waitForFunction(
        (length) => document.querySelector<HTMLTextAreaElement>('[data-task-dialog] textarea')?.value.length === length,
        stored.length,
      )
      await page.click('[data-task-dialog] textarea')
      await page.keyboard.press('Control+End')
      await page.keyboard.insertText(added)
    }
    await page.click('[data-task-save]')
    await page.waitForSelector('[data-task-dialog]', { state: 'detached' })
    const saved = await taskNamed(title)
    const whole = await suite.desk.ask<{ note: string }>('tasks.get', { id: saved?.id }, tokens.agent)
    expect(whole.note).toBe(storedChars === null ? note(typedChars) : stored + added)
    await page.close()
  })
})
