// Which dropped or picked files a drop zone takes, and the sentence for each
// one it refuses, in the order the files came.

export interface FileRules {
  /** A comma list of extensions (".csv"), MIME types ("text/csv") or families ("image/*"); empty takes all. */
  accept: string
  maxSize: number
  maxFiles: number
}

export type Refusal = { kind: 'type'; name: string } | { kind: 'size'; name: string } | { kind: 'count'; max: number }

export function acceptsFile(file: { name: string; type: string }, accept: string): boolean {
  const patterns = accept
    .split(',')
    .map((part) => part.trim().toLowerCase())
    .filter((part) => part !== '')
  if (patterns.length === 0) return true
  const name = file.name.toLowerCase()
  const type = file.type.toLowerCase()
  return patterns.some((pattern) => {
    if (pattern.startsWith('.')) return name.endsWith(pattern)
    if (pattern.endsWith('/*')) return type.startsWith(pattern.slice(0, -1))
    return type === pattern
  })
}

export function sortFiles<F extends { name: string; type: string; size: number }>(
  files: readonly F[],
  rules: FileRules,
): { taken: F[]; refused: Refusal[] } {
  const taken: F[] = []
  const refused: Refusal[] = []
  let counted = false
  for (const file of files) {
    if (!acceptsFile(file, rules.accept)) refused.push({ kind: 'type', name: file.name })
    else if (file.size > rules.maxSize) refused.push({ kind: 'size', name: file.name })
    else if (taken.length >= rules.maxFiles) {
      if (!counted) refused.push({ kind: 'count', max: rules.maxFiles })
      counted = true
    } else taken.push(file)
  }
  return { taken, refused }
}
