import { afterAll } from 'vitest'
import { endScratch } from './engineProcess'
import { closeBrowsers } from './harness'

// Runs before each test file and ends it: whether its tests passed or failed,
// and whatever became of the engines it started, the file leaves no browser,
// no program and no scratch folder behind. Registered first, it runs after the
// file's own clean-up.
afterAll(async () => {
  try {
    await closeBrowsers()
  } finally {
    await endScratch()
  }
})
