export * from './engine'
export * from './engineApi'
export * from './types'
export * from './crm'
export * from './meta'
export * from './actions'
export * from './format'
export {
  readPreference,
  writePreference,
  isFiniteNumber,
  isBoolean,
  oneOf,
  type Validator,
} from '@kit/storage/storage'
export * from './queries'
export * from './leadRead'
export * from './useLead'
