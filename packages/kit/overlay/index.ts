import { defineAsyncComponent } from 'vue'

// The floating pieces stand on the headless widget library, which is large:
// each arrives with the first page that draws one, not with the first route.
export const UiDialog = defineAsyncComponent(() => import('./UiDialog.vue'))
export const BottomSheet = defineAsyncComponent(() => import('./BottomSheet.vue'))
export const UiDrawer = defineAsyncComponent(() => import('./UiDrawer.vue'))
export const UiPopover = defineAsyncComponent(() => import('./UiPopover.vue'))
export { default as DropdownMenu } from './DropdownMenu.vue'
export { default as UiTooltip } from './UiTooltip'
export type { MenuItem, MenuActionItem, MenuCheckbox, MenuLabel, MenuRadio, MenuSeparator, MenuSub } from './menu'
export { anyLayerOpen } from './layers'
export { placeTooltip, type Placement, type Side } from './placement'
