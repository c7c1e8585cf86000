import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest'
import { startFakeCentre, type FakeCentre } from './fakeCentre'
import {
  launchBrowser,
  openSignedIn,
  removeScratchFolder,
  requireBuild,
  routeBridge,
  scratchFolder,
  serveDist,
  startEngine,
  type Browser,
  type Engine,
} from './harness'

// A call's recording on a desk linked to the fake-centre program: a person
// picks the file for a finished call with the browser's own file chooser, the
// sync sends it to the centre, and the centre's transcript comes back into
// the call's review.

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let engine: Engine
let centre: FakeCentre
let token: string

interface Upload {
  id: number
  parts: string[]
  call: string
  filename: string
  bytes: number
}

async function ask<T>(op: string, args: Record<string, unknown>): Promise<T> {
  const reply = await engine.call(op, args, token)
  if (!reply.ok) throw new Error(`${op}: ${reply.error}`)
  return reply.data as T
}

async function fakeCentre<T>(path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${centre.url}/api/v1${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })
  return ((await response.json()) as { data: T }).data
}

beforeAll(async () => {
  requireBuild()
  server = await serveDist()
  browser = await launchBrowser()
  engine = await startEngine()
  centre = await startFakeCentre(['--pull-sample', '3', '0'])
  await routeBridge(browser.context, engine.port)
  const linked = await engine.call('workspace.link_centre', { url: centre.url, username: 'director', password: 'director-pass' })
  if (!linked.ok) throw new Error(`link: ${linked.error}`)
  token = (linked.data as { token: string }).token
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await engine?.stop()
  await centre?.stop()
})

describe("a call's recording", () => {
  it('is picked with the file chooser, goes to the centre and comes back with its transcript', async () => {
    const leads = await ask<{ items: { id: number; full_name: string }[] }>('leads.list', {})
    const lead = leads.items[0]
    if (!lead) throw new Error('the centre brought no lead')
    const started = await ask<{ id: number }>('calls.start', { lead_id: lead.id })
    await ask('calls.finish', { id: started.id, outcome: 'interested', notes: 'Wants the evening group', duration_sec: 95 })

    const page = await openSignedIn(browser.context, server.url, token, '/calls/history')
    const row = page.locator('[data-call-history] [data-row]', { hasText: lead.full_name }).first()
    await row.click()
    const note = page.locator('[data-call-review] [data-recording-note]')
    await note.waitFor()
    expect(await note.getAttribute('data-status')).toBe('none')
    expect(await note.textContent()).toContain('No recording yet')

    const folder = scratchFolder('corvantis-recording-')
    onTestFinished(() => removeScratchFolder(folder))
    const file = join(folder, 'evening-group.webm')
    writeFileSync(file, Buffer.from('1A45DFA3 not really webm, but bytes all the same'))
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), note.locator('[data-recording-upload]').click()])
    await chooser.setFiles(file)

    // The upload asks for a cycle at once; the note reads its state again while it travels.
    await page.waitForSelector('[data-call-review] [data-recording-note][data-status="uploaded"]', { timeout: 30_000 })
    expect(await note.textContent()).toContain('Sent to the centre')
    expect(await note.locator('[data-recording-upload]').count()).toBe(0)
    const [upload] = await fakeCentre<Upload[]>('/fake/recording-uploads/')
    expect(upload?.parts).toEqual(['call', 'duration_sec', 'started_at', 'lead', 'language', 'file'])
    expect(upload?.filename).toMatch(/^call-\d+-\d{8}-\d{6}-\d{3}\.webm$/)
    expect(upload?.call).toMatch(/^[0-9a-f]{32}$/)

    await fakeCentre('/fake/recording-results/', {
      id: upload?.id,
      status: 'done',
      call_key: upload?.call,
      transcript: 'Good evening, this is Bright Future. The evening group starts on Monday.',
      review: { rubric: [{ key: 'greeting', score: 9 }], summary: 'A clear call about the evening group.' },
      error: null,
    })
    await ask('workspace.sync_now', {})
    await page.waitForSelector('[data-call-review] [data-recording-note][data-status="done"]', { timeout: 30_000 })
    expect(await note.textContent()).toContain('Graded')
    await note.locator('[data-recording-transcript]').click()
    expect(await note.locator('[data-recording-heard]').textContent()).toContain('The evening group starts on Monday.')
    await page.close()
  })
})
