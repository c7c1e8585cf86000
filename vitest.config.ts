import { availableParallelism } from 'node:os'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  define: { __BUILD_STAMP__: JSON.stringify('20000101000000') },
  resolve: {
    alias: { '@kit': fileURLToPath(new URL('./packages/kit', import.meta.url)) },
  },
  test: {
    environment: 'happy-dom',
    include: ['ui/**/*.test.ts', 'packages/**/*.test.ts'],
    exclude: ['**/node_modules/**', 'ui/dist/**'],
    restoreMocks: true,
    // Deadlines for a test or a hook that hangs, not budgets: page tests import
    // the whole kit barrel, and with every core kept busy by other work a page
    // test has taken over 30 s and a hook over 10 s.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // Vitest's own choice leaves one core to itself, which on two cores is a
    // single worker while the main process mostly waits; two at least, four
    // at most on a shared machine.
    maxWorkers: Math.min(4, Math.max(2, availableParallelism())),
    minWorkers: 1,
  },
})
