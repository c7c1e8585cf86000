import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { REPO, freePort } from './harness'

// The fake-centre program on this machine, reached over real HTTP.

const FAKE_CENTRE = process.env.CORVANTIS_FAKE_CENTRE_BIN ?? join(REPO, 'build', 'fake-centre')

export interface FakeCentre {
  url: string
  stop: () => Promise<void>
}

/** `args`: more arguments of the program, such as `--pull-sample 5 0`. */
export async function startFakeCentre(args: readonly string[] = []): Promise<FakeCentre> {
  if (!existsSync(FAKE_CENTRE)) throw new Error(`no fake centre at ${FAKE_CENTRE}: build the engine's tests first`)
  const port = await freePort()
  const child: ChildProcess = spawn(FAKE_CENTRE, ['--port', String(port), ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
  await new Promise<void>((done, fail) => {
    const timer = setTimeout(() => fail(new Error('the fake centre did not start in 10 s')), 10_000)
    child.stdout?.on('data', (chunk: Buffer) => {
      if (chunk.toString().includes('fake centre listening on')) {
        clearTimeout(timer)
        done()
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      fail(new Error(`the fake centre ended with code ${code}`))
    })
  })
  return {
    url: `http://127.0.0.1:${port}`,
    stop: async () => {
      if (child.exitCode !== null) return
      const ended = new Promise((done) => child.once('exit', done))
      child.kill('SIGTERM')
      await ended
    },
  }
}

