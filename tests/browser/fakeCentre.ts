import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import {
  REPO,
  START_DEADLINE_MS,
  announcedPort,
  launchBrowser,
  openSignedIn,
  requireBuild,
  routeBridge,
  serveDist,
  startEngine,
  type Browser,
  type Engine,
  watchProgram,
} from './harness'

// The fake-centre program on this machine, reached over real HTTP.

const FAKE_CENTRE = process.env.CORVANTIS_FAKE_CENTRE_BIN ?? join(REPO, 'build', 'fake-centre')

/** A refusal the centre gives once, to the next request to the method and path (below /api/v1). */
export interface ScriptedRefusal {
  method: string
  path: string
  status: number
  code: string
  message: string
  errors?: Record<string, string[]>
}

/** A lead the centre lists for the desks' next pull; owner_id is a staff id (the director is 1). */
export interface CentreLead {
  id: number
  name: string
  stage_id?: number
  owner_id?: number
}

export interface FakeCentre {
  url: string
  stop: () => Promise<void>
  /** Every later answer waits this long (0: none). */
  delay: (ms: number) => Promise<void>
  refuseOnce: (refusal: ScriptedRefusal) => Promise<void>
  addLead: (lead: CentreLead) => Promise<void>
  /** Renames a listed lead where only opening it on a desk sees the change (not the pull's lists). */
  renameOnOpen: (id: number, name: string) => Promise<void>
}

async function post(url: string, path: string, body: unknown): Promise<void> {
  const response = await fetch(`${url}/api/v1${path}`, { method: 'POST', body: JSON.stringify(body) })
  if (!response.ok) throw new Error(`the fake centre refused ${path}: ${response.status} ${await response.text()}`)
}

/** `args`: more arguments of the program, such as `--pull-sample 5 0`. */
export async function startFakeCentre(args: readonly string[] = []): Promise<FakeCentre> {
  if (!existsSync(FAKE_CENTRE)) throw new Error(`no fake centre at ${FAKE_CENTRE}: build the engine's tests first`)
  // Port 0: the program binds a free port itself and announces it.
  const child: ChildProcess = watchProgram(spawn(FAKE_CENTRE, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] }))
  const port = await announcedPort(child, /fake centre listening on http:\/\/127\.0\.0\.1:(\d+)/, 'the fake centre', START_DEADLINE_MS)
  const url = `http://127.0.0.1:${port}`
  return {
    url,
    stop: async () => {
      if (child.exitCode !== null) return
      const ended = new Promise((done) => child.once('exit', done))
      child.kill('SIGTERM')
      await ended
    },
    delay: (ms) => post(url, '/fake/delay/', { ms }),
    refuseOnce: (refusal) => post(url, '/fake/script/', refusal),
    addLead: (lead) => post(url, '/fake/leads/', lead),
    renameOnOpen: (id, name) => post(url, '/fake/lead-copy/', { id, name }),
  }
}

export interface CentreSuite {
  server: Awaited<ReturnType<typeof serveDist>>
  browser: Browser
  engine: Engine
  centre: FakeCentre
  /** A page signed in with the token at the address (see openSignedIn). */
  open: (token: string, address: string) => Promise<Page>
  /** Links the engine's new workspace to the centre as the director; gives the director's token. */
  linkAsDirector: () => Promise<string>
  stop: () => Promise<void>
}

/**
 * Everything a file of flows on a desk linked to a centre needs: the built
 * interface served, a browser whose engine calls reach a fresh engine on a new
 * workspace, and a fake-centre program of its own. Whatever was started is
 * stopped again if a step fails.
 */
export async function startCentreSuite(): Promise<CentreSuite> {
  requireBuild()
  const stops: (() => Promise<void>)[] = []
  const stop = async () => {
    for (const step of stops.reverse()) await step()
  }
  try {
    const server = await serveDist()
    stops.push(() => server.close())
    const browser = await launchBrowser()
    stops.push(browser.close)
    const engine = await startEngine()
    stops.push(engine.stop)
    const centre = await startFakeCentre()
    stops.push(centre.stop)
    await routeBridge(browser.context, engine.port)
    const linkAsDirector = async () => {
      const linked = await engine.call('workspace.link_centre', { url: centre.url, username: 'director', password: 'director-pass' })
      if (!linked.ok) throw new Error(`the desk did not link: ${linked.error}`)
      return (linked.data as { token: string }).token
    }
    return {
      server,
      browser,
      engine,
      centre,
      open: (token, address) => openSignedIn(browser.context, server.url, token, address),
      linkAsDirector,
      stop,
    }
  } catch (error) {
    await stop()
    throw error
  }
}
