/**
 * The translated name of a purpose or category, or the value itself when the
 * texts have none for it: a centre may use words of its own there.
 */
export function labelOrValue(t: (key: string) => string, group: string, value: string): string {
  const key = `${group}.${value}`
  const text = t(key)
  return text === key ? value : text
}
