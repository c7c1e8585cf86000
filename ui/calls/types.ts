// The calls pages read the engine's call records as ui/api declares them.
export type * from '../api/records/calls'
