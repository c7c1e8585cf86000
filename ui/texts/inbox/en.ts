// The inbox texts; filled as the pages of this area are built.
export default {} as const
