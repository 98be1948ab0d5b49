import { describe, expect, it } from 'vitest';
import type { UnpackLogEntry } from '../src/games/types';
import {
  compilePattern,
  formatLogTime,
  formatLogTimeOfDay,
  logTimestamp,
  nonBlankLines,
  pathBasename,
  selectedPosition,
  visibleRows,
} from '../src/unpackLogs/rows';

function entry(over: Partial<UnpackLogEntry> = {}): UnpackLogEntry {
  return { archive: 'a.rar', destination: 'd', status_code: 0, stdout: '', stderr: '', started_at_ms: 1,
    finished_at_ms: 2, success: true, ...over };
}

describe('extraction log rows', () => {
  it.each([
    ['a\nb', ['a', 'b']],
    ['a\r\nb\r\n', ['a', 'b']],
    ['\n  \n\t\n x \n', [' x ']],
    ['a\rb', ['a\rb']],
    ['', []],
  ])('nonBlankLines(%j)', (text, lines) => expect(nonBlankLines(text)).toEqual(lines));

  it.each([
    ['C:\\games\\quake\\pak0.rar', 'pak0.rar'],
    ['/games/quake/pak0.rar', 'pak0.rar'],
    ['C:\\games\\quake\\', 'C:\\games\\quake\\'],
    ['plain.rar', 'plain.rar'],
  ])('pathBasename(%j) is %j', (path, name) => expect(pathBasename(path)).toBe(name));

  it('times: finished when above 0, else started; unknown for 0', () => {
    expect(logTimestamp(entry({ finished_at_ms: 0, started_at_ms: 7 }))).toBe(7);
    expect(logTimestamp(entry({ finished_at_ms: 9 }))).toBe(9);
    expect(formatLogTime(0)).toBe('unknown time');
    expect(formatLogTimeOfDay(-1)).toBe('--:--:--');
    expect(formatLogTime(1)).not.toBe('unknown time');
  });

  it.each([
    ['', null, null],
    ['error', 'error', null],
    [' ', ' ', null],
    ['(', null, 'string'],
  ])('pattern %j', (text, source, error) => {
    const p = compilePattern(text);
    expect(p.pattern?.source ?? null).toBe(source);
    expect(p.pattern?.flags ?? null).toBe(source === null ? null : 'i');
    expect(typeof p.error === 'string' ? 'string' : p.error).toBe(error);
  });

  const log = [
    entry({ archive: 'a', success: true, finished_at_ms: 100, stdout: 'ok\nAn ERROR here\n', stderr: '' }),
    entry({ archive: 'b', success: false, finished_at_ms: 300, stdout: 'fine', stderr: 'terrors\n\n' }),
    entry({ archive: 'c', success: false, finished_at_ms: 300, stdout: '\n \n', stderr: '' }),
    entry({ archive: 'd', success: true, finished_at_ms: 0, started_at_ms: 200, stdout: 'plain line' }),
  ];
  const names = (rows: ReturnType<typeof visibleRows>) => rows.map((r) => r.entry.archive).join('');

  it.each([
    [false, '', 'cbda', [0, 2, 1, 2]],
    [true, '', 'cb', [0, 2]],
    [false, 'error', 'ba', [1, 1]],
    [true, 'error', 'b', [1]],
    [false, ' ', 'da', [1, 1]],
    [false, 'nothing', '', []],
  ])('errors only %s, pattern %j: %s', (errorsOnly, text, order, counts) => {
    const rows = visibleRows(log, errorsOnly, compilePattern(text).pattern);
    expect(names(rows)).toBe(order);
    expect(rows.map((r) => r.matchCount)).toEqual(counts);
  });

  it('a pattern that matches only standard error keeps the row with no output lines', () => {
    const [row] = visibleRows(log, false, /terr/i);
    expect(row).toMatchObject({ originalIndex: 1, stdoutLines: [], stderrLines: ['terrors'], matchCount: 1 });
  });

  it('selection follows the remembered list index, else the first row', () => {
    const rows = visibleRows(log, false, null);
    expect(selectedPosition([], 1)).toBe(-1);
    expect(selectedPosition(rows, null)).toBe(0);
    expect(selectedPosition(rows, 3)).toBe(2);
    const errors = visibleRows(log, true, null);
    expect(selectedPosition(errors, 3)).toBe(0);
    expect(selectedPosition(rows, 3)).toBe(2);
  });
});
