import { computed, type WritableComputedRef } from 'vue'
import { useRoute, useRouter, type LocationQuery, type LocationQueryRaw, type Router } from 'vue-router'

// Values bound to the address query. Every change made in one step is merged
// into one patch and written once, replacing the current history entry, so
// filtering, sorting and paging never add entries to the history.

export type QueryValue = string | null | (string | null)[] | undefined

export interface Codec<T> {
  read: (raw: QueryValue) => T
  /** The query value, or null to remove the key. */
  write: (value: T) => string | string[] | null
}

function first(raw: QueryValue): string | null {
  if (Array.isArray(raw)) return raw[0] ?? null
  return raw ?? null
}

export const codecs = {
  string(fallback = ''): Codec<string> {
    return {
      read: (raw) => first(raw) ?? fallback,
      write: (value) => (value === fallback || value === '' ? null : value),
    }
  },
  number(fallback: number): Codec<number> {
    return {
      read: (raw) => {
        const text = first(raw)
        const n = text === null || text.trim() === '' ? NaN : Number(text)
        return Number.isFinite(n) ? n : fallback
      },
      write: (value) => (value === fallback ? null : String(value)),
    }
  },
  optionalNumber(): Codec<number | null> {
    return {
      read: (raw) => {
        const text = first(raw)
        const n = text === null || text.trim() === '' ? NaN : Number(text)
        return Number.isFinite(n) ? n : null
      },
      write: (value) => (value === null ? null : String(value)),
    }
  },
  enum<const T extends string>(allowed: readonly T[], fallback: T): Codec<T> {
    return {
      read: (raw) => {
        const text = first(raw)
        return allowed.includes(text as T) ? (text as T) : fallback
      },
      write: (value) => (value === fallback ? null : value),
    }
  },
  list(): Codec<string[]> {
    return {
      read: (raw) => {
        const values = Array.isArray(raw) ? raw : raw == null ? [] : [raw]
        return values.flatMap((v) => (v ?? '').split(',')).filter((item) => item !== '')
      },
      write: (value) => (value.length === 0 ? null : value),
    }
  },
  day(): Codec<string | null> {
    return {
      read: (raw) => {
        const text = first(raw)
        return text !== null && /^\d{4}-\d{2}-\d{2}$/.test(text) ? text : null
      },
      write: (value) => value,
    }
  },
}

/** The query after a patch: keys set to nothing or an empty list are removed. */
export function applyPatch(query: LocationQuery, patch: Record<string, string | string[] | null>): LocationQueryRaw {
  const next: LocationQueryRaw = { ...query }
  for (const [key, value] of Object.entries(patch)) {
    if (value === null || (Array.isArray(value) && value.length === 0)) delete next[key]
    else next[key] = value
  }
  return next
}

const pending = new WeakMap<Router, Record<string, string | string[] | null>>()

export function writeQuery(router: Router, patch: Record<string, string | string[] | null>): void {
  const waiting = pending.get(router)
  if (waiting) return void Object.assign(waiting, patch)
  const merged = { ...patch }
  pending.set(router, merged)
  queueMicrotask(() => {
    pending.delete(router)
    const current = router.currentRoute.value
    void router.replace({ path: current.path, hash: current.hash, query: applyPatch(current.query, merged) })
  })
}

export function useRouteState<T>(key: string, codec: Codec<T>): WritableComputedRef<T> {
  const route = useRoute()
  const router = useRouter()
  return computed({
    get: () => codec.read(route.query[key]),
    set: (value) => writeQuery(router, { [key]: codec.write(value) }),
  })
}

/** Any codec, whatever its value type. */
export interface AnyCodec {
  read: (raw: QueryValue) => unknown
  write: (value: never) => string | string[] | null
}

export function useRouteStates<M extends Record<string, AnyCodec>>(
  map: M,
): { [K in keyof M]: WritableComputedRef<ReturnType<M[K]['read']>> } & { reset: () => void } {
  const router = useRouter()
  const states = Object.fromEntries(Object.entries(map).map(([key, codec]) => [key, useRouteState(key, codec as Codec<unknown>)]))
  const reset = () => writeQuery(router, Object.fromEntries(Object.keys(map).map((key) => [key, null])))
  return { ...states, reset } as never
}

/**
 * Removes one key the way a closing drawer does: back one entry when that
 * entry is exactly this address without the key, else a replacement.
 */
export function clearQueryKey(router: Router, key: string): Promise<unknown> {
  const current = router.currentRoute.value
  const query = { ...current.query }
  delete query[key]
  const without = router.resolve({ path: current.path, hash: current.hash, query })
  const back = (window.history.state as { back?: unknown } | null)?.back
  if (typeof back === 'string' && back === without.fullPath) {
    router.back()
    return Promise.resolve()
  }
  return router.replace(without)
}
