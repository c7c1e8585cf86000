export type * from '../api/records/today'
export type { QueueItem } from '../api/records/calls'
