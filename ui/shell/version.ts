/** This interface's build stamp, the same value its version.json carries. */
export const BUILD_STAMP: string = __BUILD_STAMP__
