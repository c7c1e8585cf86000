export { default as UiTooltip } from './UiTooltip'
export { placeTooltip, type Placement, type Side } from './placement'
