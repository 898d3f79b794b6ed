import type { ConsoleLine } from "../state/types";

// The server screen shows the previous 60 lines plus the newest one.
export const kConsoleViewLines = 61;

export function AppendCapped(lines: readonly ConsoleLine[], line: ConsoleLine, cap = kConsoleViewLines): ConsoleLine[] {
  const keep = Math.max(0, cap - 1);
  const start = Math.max(0, lines.length - keep);
  return [...lines.slice(start), line];
}
