// Marker and state attributes (data-state, data-crash, …) are part of how the
// kit and the pages are styled and tested.
export {}

declare module '@vue/runtime-dom' {
  interface HTMLAttributes {
    [key: `data-${string}`]: unknown
  }
}
