import { Comment, Fragment, cloneVNode, defineComponent, type VNode } from 'vue'

/** The first real element of a slot's nodes: comments skipped, fragments searched. */
export function firstElement(nodes: VNode[] | undefined): VNode | null {
  for (const node of nodes ?? []) {
    if (node.type === Comment) continue
    if (node.type === Fragment) {
      const inner = firstElement(node.children as VNode[])
      if (inner) return inner
      continue
    }
    if (typeof node.type === 'symbol') continue
    return node
  }
  return null
}

/** Adds its attributes and listeners to the first real element of its slot. */
export const AttachTo = defineComponent({
  name: 'AttachTo',
  inheritAttrs: false,
  setup(_, { slots, attrs }) {
    return () => {
      const child = firstElement(slots.default?.())
      return child ? cloneVNode(child, attrs, true) : null
    }
  },
})
