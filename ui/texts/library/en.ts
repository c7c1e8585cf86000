// The library texts; filled as the pages of this area are built.
export default {} as const
