// The extraction log's visible rows: the errors-only and line filters, the order, and the selection.
import type { UnpackLogEntry } from '../games/types';

export interface UnpackLogRow {
  entry: UnpackLogEntry;
  originalIndex: number;
  stdoutLines: string[];
  stderrLines: string[];
  matchCount: number;
}

/** Lines split at LF (a CR before it belongs to the break), without empty and white-space-only ones. */
export function nonBlankLines(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => line.trim() !== '');
}

/** The last piece after a slash or backslash, or the whole path when that piece is empty. */
export function pathBasename(path: string): string {
  const pieces = path.split(/[\\/]/);
  const last = pieces[pieces.length - 1];
  return last === '' ? path : last;
}

export function logTimestamp(entry: UnpackLogEntry): number {
  return entry.finished_at_ms > 0 ? entry.finished_at_ms : entry.started_at_ms;
}

export function formatLogTime(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : 'unknown time';
}

export function formatLogTimeOfDay(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleTimeString() : '--:--:--';
}

export interface CompiledPattern {
  pattern: RegExp | null;
  error: string | null;
}

/** The filter text as typed, case-insensitive; the engine's message when it does not compile. */
export function compilePattern(text: string): CompiledPattern {
  if (text === '') return { pattern: null, error: null };
  try {
    return { pattern: new RegExp(text, 'i'), error: null };
  } catch (e) {
    return { pattern: null, error: e instanceof Error ? e.message : String(e) };
  }
}

export function visibleRows(
  entries: readonly UnpackLogEntry[],
  errorsOnly: boolean,
  pattern: RegExp | null,
): UnpackLogRow[] {
  const rows: UnpackLogRow[] = [];
  entries.forEach((entry, originalIndex) => {
    if (errorsOnly && entry.success) return;
    let stdoutLines = nonBlankLines(entry.stdout ?? '');
    let stderrLines = nonBlankLines(entry.stderr ?? '');
    if (pattern) {
      stdoutLines = stdoutLines.filter((l) => pattern.test(l));
      stderrLines = stderrLines.filter((l) => pattern.test(l));
    }
    const matchCount = stdoutLines.length + stderrLines.length;
    if (pattern && matchCount === 0) return;
    rows.push({ entry, originalIndex, stdoutLines, stderrLines, matchCount });
  });
  return rows.sort(
    (a, b) => logTimestamp(b.entry) - logTimestamp(a.entry) || b.originalIndex - a.originalIndex,
  );
}

/** The position of the selected row: the remembered list index when visible, else the first; -1 for none. */
export function selectedPosition(rows: readonly UnpackLogRow[], selectedIndex: number | null): number {
  if (rows.length === 0) return -1;
  if (selectedIndex === null) return 0;
  const at = rows.findIndex((r) => r.originalIndex === selectedIndex);
  return at < 0 ? 0 : at;
}
