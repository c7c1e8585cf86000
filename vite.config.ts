import { fileURLToPath, URL } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// One stamp per build: written into version.json and compiled into the update
// check, so an interface never reports itself as newer than itself.
function buildStamp(at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return (
    String(at.getUTCFullYear()) +
    two(at.getUTCMonth() + 1) +
    two(at.getUTCDate()) +
    two(at.getUTCHours()) +
    two(at.getUTCMinutes()) +
    two(at.getUTCSeconds())
  )
}

const stamp = /^\d{14}$/.test(process.env.CORVANTIS_BUILD_STAMP ?? '') ? (process.env.CORVANTIS_BUILD_STAMP as string) : buildStamp(new Date())

function versionFile(): Plugin {
  return {
    name: 'corvantis-version-file',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'version.json', source: JSON.stringify({ build: stamp }) + '\n' })
    },
  }
}

export default defineConfig({
  root: fileURLToPath(new URL('./ui', import.meta.url)),
  base: '/',
  publicDir: 'public',
  plugins: [vue(), versionFile()],
  define: {
    __BUILD_STAMP__: JSON.stringify(stamp),
  },
  resolve: {
    alias: {
      '@kit': fileURLToPath(new URL('./packages/kit', import.meta.url)),
    },
  },
  server: { host: '127.0.0.1', port: 5183, strictPort: true },
  preview: { host: '127.0.0.1', port: 5183, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 700,
    rollupOptions: {
      output: {
        // The libraries the first page needs in chunks of their own, fetched in
        // parallel through the entry page's preload hints and cached across builds.
        manualChunks(id) {
          if (!id.includes('/node_modules/')) return undefined
          if (/\/node_modules\/(@vue\/|vue\/)/.test(id)) return 'vue'
          if (id.includes('/node_modules/vue-router/')) return 'router'
          if (id.includes('/node_modules/pinia/')) return 'pinia'
          if (id.includes('/node_modules/@tanstack/query-core/')) return 'query-core'
          if (id.includes('/node_modules/@tanstack/vue-query/')) return 'vue-query'
          return undefined
        },
      },
    },
  },
})
