import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'

// The engine's program, started and spoken to. Kept apart from the harness so
// that the run's set-up (sampleSetup.ts), which runs outside any test file,
// can start one too.

export const REPO = resolve(import.meta.dirname, '../..')
export const ENGINE = process.env.CORVANTIS_CRM_BIN ?? join(REPO, 'build', 'corvantis-crm')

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
}

/**
 * Throws when the engine's program is not built: a flow against the engine
 * fails without it, it is never skipped.
 */
export function requireEngine(): void {
  if (!existsSync(ENGINE)) throw new Error(`no engine at ${ENGINE}: build it first or set CORVANTIS_CRM_BIN`)
}

/** The engine's bridge on a workspace folder the caller owns; `halt` ends the program and leaves the folder. */
/** Calls an operation through the bridge an engine serves on `port`. */
export function bridgeCall(port: number): Engine['call'] {
  return async (op, args = {}, token = null) => {
    const response = await fetch(`http://127.0.0.1:${port}/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ op, args, token }),
    })
    return (await response.json()) as { ok: boolean; data?: unknown; error?: string }
  }
}

export async function runEngineOn(workspace: string): Promise<Omit<Engine, 'stop'> & { halt: () => Promise<void> }> {
  requireEngine()
  // Port 0: the engine binds a free port itself and announces it, so no other
  // program can take the port between a probe and the engine's bind.
  const child: ChildProcess = spawn(ENGINE, ['--bridge', '0'], {
    env: { ...process.env, CORVANTIS_CRM_DIR: workspace },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const port = await announcedPort(child, /bridge on http:\/\/127\.0\.0\.1:(\d+)/, 'the engine', 15_000)
  const call = bridgeCall(port)
  const halt = async () => {
    if (child.exitCode !== null) return
    const ended = new Promise((done) => child.once('exit', done))
    child.kill('SIGTERM')
    await ended
  }
  return { port, call, halt }
}
