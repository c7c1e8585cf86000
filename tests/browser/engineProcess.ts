import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

// The engine's program, started and spoken to. Kept apart from the harness so
// that the run's set-up (sampleSetup.ts), which runs outside any test file,
// can start one too.

export const REPO = resolve(import.meta.dirname, '../..')
export const ENGINE = process.env.CORVANTIS_CRM_BIN ?? join(REPO, 'build', 'corvantis-crm')

/**
 * How long a program may take to announce its port: a start on a machine that
 * a whole test run keeps busy can take many times the second it takes alone,
 * so only a program that never starts runs out of it.
 */
export const START_DEADLINE_MS = 60_000

// What this process made and started: the scratch folders and the programs
// still running. A file whose test failed, or whose engine was killed, never
// reaches its own clean-up; the run's clean-up (scratchCleanup.ts) ends these
// programs and removes these folders when the file ends.
const scratchFolders = new Set<string>()
const runningPrograms = new Set<ChildProcess>()

/** A new, empty folder in the system's temporary folder (TMPDIR), removed when the file ends at the latest. */
export function scratchFolder(prefix: string): string {
  const folder = mkdtempSync(join(tmpdir(), prefix))
  scratchFolders.add(folder)
  return folder
}

/** Removes a scratch folder now, with all it holds. */
export function removeScratchFolder(folder: string): void {
  rmSync(folder, { recursive: true, force: true })
  scratchFolders.delete(folder)
}

/** Keeps `child` among the programs ended when the file ends, until it exits by itself. */
export function watchProgram(child: ChildProcess): ChildProcess {
  runningPrograms.add(child)
  child.once('exit', () => runningPrograms.delete(child))
  return child
}

/** Kills `child` outright and waits until it has ended, so that nothing writes into its folder after. */
async function killProgram(child: ChildProcess): Promise<void> {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return
  const ended = new Promise((done) => child.once('exit', done))
  child.kill('SIGKILL')
  await ended
}

/** Ends the programs still running, then removes every scratch folder this process made. */
export async function endScratch(): Promise<void> {
  await Promise.all([...runningPrograms].map(killProgram))
  for (const folder of scratchFolders) removeScratchFolder(folder)
}

/**
 * The port a program started on port 0 announces on its standard output once
 * it listens; fails when it ends first or stays silent for `timeoutMs`.
 */
export async function announcedPort(child: ChildProcess, announcement: RegExp, name: string, timeoutMs: number): Promise<number> {
  return new Promise<number>((done, fail) => {
    let output = ''
    const timer = setTimeout(() => fail(new Error(`${name} did not start in ${timeoutMs / 1000} s`)), timeoutMs)
    child.stdout?.on('data', (chunk: Buffer) => {
      output += chunk.toString()
      const found = announcement.exec(output)
      if (found) {
        clearTimeout(timer)
        done(Number(found[1]))
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      fail(new Error(`${name} ended with code ${code}`))
    })
  })
}

export interface Engine {
  port: number
  call: (op: string, args?: Record<string, unknown>, token?: string | null) => Promise<{ ok: boolean; data?: unknown; error?: string }>
  stop: () => Promise<void>
  /** The folder of its workspace, when it was started on one of its own. */
  workspace?: string
}

/**
 * Throws when the engine's program is not built: a flow against the engine
 * fails without it, it is never skipped.
 */
export function requireEngine(): void {
  if (!existsSync(ENGINE)) throw new Error(`no engine at ${ENGINE}: build it first or set CORVANTIS_CRM_BIN`)
}

/** The bridge's answer to one request, as it came. */
export interface BridgeReply {
  status: number
  headers: Record<string, string>
  body: Buffer
}

// Headers that belong to one connection, not to the request or answer.
const CONNECTION_HEADERS = new Set(['connection', 'keep-alive', 'transfer-encoding', 'content-length', 'host'])

function endToEnd(headers: Record<string, string | string[] | undefined>): Record<string, string> {
  const kept: Record<string, string> = {}
  for (const [name, value] of Object.entries(headers))
    if (value !== undefined && !CONNECTION_HEADERS.has(name.toLowerCase())) kept[name] = Array.isArray(value) ? value.join(', ') : value
  return kept
}

/**
 * One request to the bridge an engine serves on `port`, on a connection of its
 * own. The bridge closes a connection idle for five seconds, and a client that
 * keeps one for about as long can, on a busy machine, send its next request
 * just as the bridge closes it, and the request is lost. The calls change
 * things, so they are never sent twice; a fresh connection never meets that
 * close.
 */
export function bridgeRequest(port: number, method: string, body: Buffer | null, headers: Record<string, string>): Promise<BridgeReply> {
  return new Promise((done, fail) => {
    const sent = body ?? Buffer.alloc(0)
    const outgoing = request(
      { host: '127.0.0.1', port, path: '/call', method, agent: false, headers: { ...endToEnd(headers), 'Content-Length': sent.length } },
      (response) => {
        const chunks: Buffer[] = []
        response.on('data', (chunk: Buffer) => chunks.push(chunk))
        response.on('end', () => done({ status: response.statusCode ?? 0, headers: endToEnd(response.headers), body: Buffer.concat(chunks) }))
        response.on('error', fail)
      },
    )
    outgoing.on('error', fail)
    outgoing.end(sent)
  })
}

/** Calls an operation through the bridge an engine serves on `port`. */
export function bridgeCall(port: number): Engine['call'] {
  return async (op, args = {}, token = null) => {
    const body = Buffer.from(JSON.stringify({ token, op, args }))
    const reply = await bridgeRequest(port, 'POST', body, { 'Content-Type': 'text/plain' })
    return JSON.parse(reply.body.toString('utf8')) as { ok: boolean; data?: unknown; error?: string }
  }
}

/** The engine's bridge on a workspace folder the caller owns; `halt` ends the program and leaves the folder. */
export async function runEngineOn(workspace: string): Promise<Omit<Engine, 'stop'> & { halt: () => Promise<void> }> {
  requireEngine()
  // Port 0: the engine binds a free port itself and announces it, so no other
  // program can take the port between a probe and the engine's bind.
  const child: ChildProcess = watchProgram(
    spawn(ENGINE, ['--bridge', '0'], {
      env: { ...process.env, CORVANTIS_CRM_DIR: workspace },
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  )
  const port = await announcedPort(child, /bridge on http:\/\/127\.0\.0\.1:(\d+)/, 'the engine', START_DEADLINE_MS)
  const call = bridgeCall(port)
  const halt = async () => {
    if (child.exitCode !== null) return
    const ended = new Promise((done) => child.once('exit', done))
    child.kill('SIGTERM')
    await ended
  }
  return { port, call, halt }
}
