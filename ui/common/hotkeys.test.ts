import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { handleKeyPress, keyName, parseCombo, registerHotkey, resetHotkeys, strokeMatches, type KeyPress } from './hotkeys'

function press(key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress & { preventDefault: () => void } {
  return {
    key,
    code,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    repeat: false,
    isComposing: false,
    defaultPrevented: false,
    preventDefault: vi.fn(),
    ...mods,
  }
}

beforeEach(() => {
  resetHotkeys()
  document.body.innerHTML = ''
})
afterEach(() => resetHotkeys())

describe('reading a key press', () => {
  it.each([
    ['Latin letter', press('L', 'KeyL'), 'l'],
    ['Russian letter by its physical key', press('д', 'KeyL'), 'l'],
    ['Russian digit row', press('"', 'Digit2', { shiftKey: true }), '"'],
    ['named key', press('Enter', 'Enter'), 'enter'],
    ['Russian period key gives its own character', press('.', 'Slash'), '.'],
    ['non-ASCII punctuation by position, shifted', press('Х', 'BracketLeft', { shiftKey: true }), '{'],
    ['unknown key falls back to the value', press('ё', 'IntlRo'), 'ё'],
  ])('%s', (_name, event, expected) => {
    expect(keyName(event)).toBe(expected)
  })
})

describe('matching a stroke', () => {
  const [question] = parseCombo('?')
  const [bracket] = parseCombo('[')
  const [modK] = parseCombo('mod+k')
  const [slash] = parseCombo('/')
  it.each([
    ['? with shift reported', question, press('?', 'Slash', { shiftKey: true }), true],
    ['? without shift reported', question, press('?', 'Slash'), true],
    ['[ with shift up', bracket, press('[', 'BracketLeft'), true],
    ['[ needs shift up', bracket, press('{', 'BracketLeft', { shiftKey: true }), false],
    ['ctrl+k off Apple', modK, press('k', 'KeyK', { ctrlKey: true }), true],
    ['ctrl+k on a Russian layout', modK, press('л', 'KeyK', { ctrlKey: true }), true],
    ['k alone is not mod+k', modK, press('k', 'KeyK'), false],
    ['ctrl with meta held is refused', modK, press('k', 'KeyK', { ctrlKey: true, metaKey: true }), false],
    ['/ on a Russian layout by its physical key', slash, press('.', 'Slash'), true],
  ])('%s', (_name, stroke, event, expected) => {
    expect(strokeMatches(stroke!, event, false)).toBe(expected)
  })

  it('reads mod as command on Apple platforms', () => {
    expect(strokeMatches(modK!, press('k', 'KeyK', { metaKey: true }), true)).toBe(true)
    expect(strokeMatches(modK!, press('k', 'KeyK', { ctrlKey: true }), true)).toBe(false)
  })

  it.each([
    ['shift++', { key: '+', shift: true, mod: false }],
    ['+', { key: '+', shift: false, mod: false }],
    ['Mod+Shift+P', { key: 'p', shift: true, mod: true }],
    ['space', { key: ' ', shift: false, mod: false }],
  ])('parses %s', (combo, expected) => {
    expect(parseCombo(combo)[0]).toMatchObject(expected)
  })
})

describe('two-stroke combinations', () => {
  it.each([
    ['Latin', press('g', 'KeyG'), press('l', 'KeyL')],
    ['Russian', press('п', 'KeyG'), press('д', 'KeyL')],
  ])('"g l" within a second runs on a %s layout', (_name, first, second) => {
    const handler = vi.fn()
    registerHotkey('g l', handler)
    handleKeyPress(first, 1_000)
    handleKeyPress(second, 1_900)
    expect(handler).toHaveBeenCalledTimes(1)
    expect(second.preventDefault).toHaveBeenCalled()
  })

  it('a pause of more than a second forgets the first stroke', () => {
    const handler = vi.fn()
    registerHotkey('g l', handler)
    handleKeyPress(press('g', 'KeyG'), 1_000)
    handleKeyPress(press('l', 'KeyL'), 2_001)
    expect(handler).not.toHaveBeenCalled()
  })

  it('does nothing while a dialog is open', () => {
    const handler = vi.fn()
    registerHotkey('g l', handler)
    document.body.innerHTML = '<div role="dialog" data-state="open"></div>'
    handleKeyPress(press('g', 'KeyG'), 1_000)
    handleKeyPress(press('l', 'KeyL'), 1_100)
    expect(handler).not.toHaveBeenCalled()
  })

  it('ignores repeats and composition', () => {
    const handler = vi.fn()
    registerHotkey('/', handler)
    handleKeyPress(press('/', 'Slash', { repeat: true }))
    handleKeyPress(press('/', 'Slash', { isComposing: true }))
    expect(handler).not.toHaveBeenCalled()
  })
})

describe('where a combination is allowed', () => {
  it('mod+k works in a text field, "/" there types a slash', () => {
    const palette = vi.fn()
    const slash = vi.fn()
    registerHotkey('mod+k', palette, { allowInInputs: true, allowInDialogs: true })
    registerHotkey('/', slash)
    document.body.innerHTML = '<input type="text" id="field">'
    document.getElementById('field')?.focus()
    const typed = press('/', 'Slash')
    handleKeyPress(typed)
    handleKeyPress(press('k', 'KeyK', { ctrlKey: true }))
    expect(slash).not.toHaveBeenCalled()
    expect(typed.preventDefault).not.toHaveBeenCalled()
    expect(palette).toHaveBeenCalledTimes(1)
  })

  it('a check box does not count as typing', () => {
    const slash = vi.fn()
    registerHotkey('/', slash)
    document.body.innerHTML = '<input type="checkbox" id="box">'
    document.getElementById('box')?.focus()
    handleKeyPress(press('/', 'Slash'))
    expect(slash).toHaveBeenCalledTimes(1)
  })

  it('a page registration wins over the shell, the latest first; removal restores', () => {
    const calls: string[] = []
    const removePage = registerHotkey('enter', () => calls.push('page'), { group: 'page' })
    registerHotkey('enter', () => calls.push('shell-old'))
    registerHotkey('enter', () => calls.push('shell-new'))
    handleKeyPress(press('Enter', 'Enter'))
    removePage()
    handleKeyPress(press('Enter', 'Enter'))
    expect(calls).toEqual(['page', 'shell-new'])
  })

  it('enabled false blocks it, and preventDefault false keeps the default', () => {
    const blocked = vi.fn()
    registerHotkey('[', blocked, { enabled: () => false })
    const open = press('[', 'BracketLeft')
    handleKeyPress(open)
    expect(blocked).not.toHaveBeenCalled()
    const kept = vi.fn()
    registerHotkey(']', kept, { preventDefault: false })
    const close = press(']', 'BracketRight')
    handleKeyPress(close)
    expect(kept).toHaveBeenCalled()
    expect(close.preventDefault).not.toHaveBeenCalled()
  })
})
