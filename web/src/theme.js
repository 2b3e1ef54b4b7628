// The theme is the only page state that outlives the program, kept in the web
// view's local storage. Storage can be missing or refuse access; the page then
// starts light and keeps a chosen theme only for the run.

const storageKey = 'theme'

export function loadTheme() {
  try {
    return window.localStorage.getItem(storageKey) === 'dark' ? 'dark' : 'light'
  } catch {
    return 'light'
  }
}

export function saveTheme(theme) {
  try {
    window.localStorage.setItem(storageKey, theme)
  } catch {
    // Nothing to tell the user: the theme still applies for this run.
  }
}
