export { applyPatch, clearQueryKey, codecs, useRouteState, useRouteStates, writeQuery, type Codec, type QueryValue } from './routeState'
