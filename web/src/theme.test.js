import { afterEach, describe, expect, it, vi } from 'vitest'
import { loadTheme, saveTheme } from './theme.js'

afterEach(() => {
  vi.restoreAllMocks()
  window.localStorage.clear()
})

describe('loadTheme', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', 'light'],
    [' dark', 'light'],
    ['', 'light'],
  ])('stored %j gives %j', (stored, theme) => {
    window.localStorage.setItem('theme', stored)
    expect(loadTheme()).toBe(theme)
  })

  it('gives light when nothing is stored', () => {
    expect(loadTheme()).toBe('light')
  })

  it('gives light when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    expect(loadTheme()).toBe('light')
  })
})

describe('saveTheme', () => {
  it('stores the theme under "theme"', () => {
    saveTheme('dark')
    expect(window.localStorage.getItem('theme')).toBe('dark')
  })

  it('ignores a failing write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    expect(() => saveTheme('dark')).not.toThrow()
  })
})
