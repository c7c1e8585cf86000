import { afterEach, describe, expect, it, vi } from 'vitest'
import { isBoolean, isFiniteNumber, oneOf, readPreference, writePreference } from './storage'

afterEach(() => {
  localStorage.clear()
})

describe('readPreference', () => {
  it.each([
    ['absent key', null, undefined, 'dflt'],
    ['valid JSON text', '"dark"', undefined, 'dark'],
    ['text that is not JSON', 'dark', undefined, 'dflt'],
    ['JSON text rejected by isBoolean', '"true"', isBoolean, 'dflt'],
    ['boolean accepted by isBoolean', 'false', isBoolean, false],
    ['NaN-like text rejected by isFiniteNumber', '"12"', isFiniteNumber, 'dflt'],
    ['number accepted by isFiniteNumber', '12.5', isFiniteNumber, 12.5],
    ['value outside oneOf', '"blue"', oneOf('light', 'dark'), 'dflt'],
    ['value inside oneOf', '"light"', oneOf('light', 'dark'), 'light'],
  ])('%s', (_name, stored, validator, expected) => {
    if (stored !== null) localStorage.setItem('corvantis.pref', stored)
    expect(readPreference<unknown>('pref', 'dflt', validator)).toEqual(expected)
  })

  it('gives the default when the storage refuses to be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    expect(readPreference('theme', 'light')).toBe('light')
  })
})

describe('writePreference', () => {
  it('stores JSON text under the prefix', () => {
    writePreference('table.leads.hidden', ['phone', 'owner'])
    expect(localStorage.getItem('corvantis.table.leads.hidden')).toBe('["phone","owner"]')
  })

  it.each([null, undefined])('removes the key for %s', (value) => {
    localStorage.setItem('corvantis.density', '"compact"')
    writePreference('density', value)
    expect(localStorage.getItem('corvantis.density')).toBeNull()
  })

  it('ignores a storage that refuses writes', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    expect(() => writePreference('brand', 'leaf')).not.toThrow()
  })
})
