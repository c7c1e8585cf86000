export {
  hasMoreRight,
  revealScroll,
  useHorizontalScrollHint,
  useSlidingIndicator,
  useVerticalScrollMask,
  verticalMask,
  type SlidingIndicator,
} from './measure'
