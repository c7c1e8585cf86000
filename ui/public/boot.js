// Settles the theme and the palette before the first paint, by the same rules
// as the look-and-feel store, so neither the splash nor the canvas flashes the
// other theme. Reads only; the store writes.
;(function () {
  var modes = ['light', 'dark', 'system']
  var root = document.documentElement

  function stored(key) {
    try {
      var text = window.localStorage.getItem('corvantis.' + key)
      return text === null ? null : JSON.parse(text)
    } catch {
      return undefined
    }
  }

  var mode = 'light'
  var asked = null
  try {
    asked = new URLSearchParams(window.location.search).get('theme')
  } catch {
    asked = null
  }
  if (modes.indexOf(asked) >= 0) {
    mode = asked
  } else {
    var saved = stored('theme')
    if (modes.indexOf(saved) >= 0) mode = saved
  }

  var prefersDark = false
  try {
    prefersDark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches)
  } catch {
    prefersDark = false
  }
  var theme = mode === 'dark' || (mode === 'system' && prefersDark) ? 'dark' : 'light'
  var brand = stored('brand') === 'leaf' ? 'leaf' : 'ember'

  root.setAttribute('data-theme', theme)
  root.setAttribute('data-brand', brand)
  root.style.colorScheme = theme
})()
