export type * from '../api/records/tasks'
