// The hook a web server may replace to hand a centre's settings to the page.
window.__CORVANTIS__ = window.__CORVANTIS__ || {}
