import { existsSync } from 'node:fs'
import type { TestProject } from 'vitest/node'
import { ENGINE, endScratch, runEngineOn, scratchFolder } from './engineProcess'

// Most files flow through the sample centre, and building it takes the engine
// seconds of a small machine's time. It is built once here, before any file
// runs, and each engine that wants it starts on a copy (startEngine). Without
// an engine nothing is built: the files that need one fail on their own.

declare module 'vitest' {
  export interface ProvidedContext {
    /** The folder of the built sample, or null when none was built. */
    builtSample: string | null
  }
}

export async function setup(project: TestProject): Promise<void> {
  project.provide('builtSample', null)
  if (!existsSync(ENGINE)) return
  const folder = scratchFolder('corvantis-sample-')
  const engine = await runEngineOn(folder)
  const started = await engine.call('workspace.start_sample').finally(engine.halt)
  // A sample that did not build here is built by each file, which then says why it failed.
  if (started.ok) project.provide('builtSample', folder)
  else console.warn(`the shared sample did not start: ${started.error}`)
}

export async function teardown(): Promise<void> {
  await endScratch()
}
