// The extraction-log window: entries newest first on the left, the selected one in full on the right.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { fromTextField } from './components/TopBar';
import type { UnpackLogEntry } from './games/types';
import { invokeCommand, listenEvent } from './backend';
import type { UnlistenFn } from './shell/core';
import { compilePattern, formatLogTime, formatLogTimeOfDay, pathBasename, selectedPosition, visibleRows } from './unpackLogs/rows';
import type { UnpackLogRow } from './unpackLogs/rows';

function EntryDetail({ row, hasPattern }: { row: UnpackLogRow; hasPattern: boolean }) {
  const { entry } = row;
  const outcome = entry.success ? 'success' : 'error';
  return (
    <div class="unpack-log-entry">
      <div class={`unpack-log-meta ${outcome}`}>
        [{formatLogTime(entry.finished_at_ms)}] {entry.success ? 'OK' : 'FAILED'} status=
        {entry.status_code === null || entry.status_code === undefined ? 'none' : entry.status_code}
      </div>
      <div class="unpack-log-path">archive: {entry.archive}</div>
      <div class="unpack-log-path">dest: {entry.destination}</div>
      {row.stdoutLines.length > 0 ? (
        <pre class="unpack-log-stream stdout">{row.stdoutLines.join('\n')}</pre>
      ) : (
        <div class="unpack-log-empty-stream">{hasPattern ? '(stdout: no matching lines)' : '(stdout empty)'}</div>
      )}
      {row.stderrLines.length > 0 && <pre class="unpack-log-stream stderr">{row.stderrLines.join('\n')}</pre>}
    </div>
  );
}

export function UnpackLogsWindow() {
  const [entries, setEntries] = useState<UnpackLogEntry[]>([]);
  const [errorsOnly, setErrorsOnly] = useState(false);
  const [filterText, setFilterText] = useState('');
  const [selectedIndex, setSelectedIndex] = useState<number | null>(null);
  const list = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    const logs = (await invokeCommand('get_unpack_logs')) as UnpackLogEntry[];
    setEntries(Array.isArray(logs) ? logs : []);
  }, []);

  // The first load, then the subscription; a first load that fails leaves reloading to "Refresh".
  useEffect(() => {
    let gone = false;
    let unlisten: UnlistenFn | undefined;
    load()
      .then(() => (gone ? undefined : listenEvent('unpack-logs-updated', () => void load().catch(() => undefined))))
      .then(
        (u) => (gone ? u?.() : (unlisten = u)),
        () => undefined,
      );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [load]);

  const { pattern, error } = useMemo(() => compilePattern(filterText), [filterText]);
  const rows = useMemo(() => visibleRows(entries, errorsOnly, pattern), [entries, errorsOnly, pattern]);
  const position = useMemo(() => selectedPosition(rows, selectedIndex), [rows, selectedIndex]);
  const selectedRow = position >= 0 ? rows[position] : undefined;

  const selectAt = useCallback(
    (p: number) => {
      if (p >= 0 && p < rows.length) setSelectedIndex(rows[p].originalIndex);
    },
    [rows],
  );

  const step = useRef((_delta: number) => undefined as void);
  step.current = (delta: number) => selectAt(position + delta);
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const delta = e.key === 'ArrowUp' || e.key === 'k' ? -1 : e.key === 'ArrowDown' || e.key === 'j' ? 1 : 0;
      if (delta === 0 || fromTextField(e)) return;
      e.preventDefault();
      step.current(delta);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useLayoutEffect(() => {
    list.current?.querySelector('.unpack-log-list-item.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [position]);

  const hasPattern = pattern !== null;
  return (
    <main class="unpack-log-window">
      <div class="unpack-log-header">
        <h1>Unpack Logs</h1>
        <div class="unpack-log-controls">
          <label class="unpack-log-toggle">
            <input type="checkbox" checked={errorsOnly} onChange={(e) => setErrorsOnly(e.currentTarget.checked)} />
            Errors only
          </label>
          <input
            type="text"
            class={error !== null ? 'unpack-log-regex invalid' : 'unpack-log-regex'}
            placeholder="Filter lines by regex (case-insensitive)..."
            aria-label="Filter lines by regex"
            spellcheck={false}
            title={error ?? ''}
            value={filterText}
            onInput={(e) => setFilterText(e.currentTarget.value)}
          />
          <button type="button" class="settings-button" onClick={() => void load().catch(() => undefined)}>
            Refresh
          </button>
        </div>
      </div>
      {error !== null && <div class="unpack-log-regex-error">regex error: {error}</div>}
      <div class="unpack-log-body">
        <div class="unpack-log-list" ref={list}>
          <div class="unpack-log-list-stats">
            showing {rows.length} of {entries.length}
          </div>
          {rows.length === 0 ? (
            <div class="unpack-log-empty">
              {entries.length === 0 ? 'No unpack logs recorded yet.' : 'No logs match the current filters.'}
            </div>
          ) : (
            rows.map((row, i) => {
              const e = row.entry;
              const cls = ['unpack-log-list-item', i === position && 'active', e.success ? 'success' : 'error'];
              return (
                <button key={row.originalIndex} type="button" class={cls.filter(Boolean).join(' ')} onClick={() => selectAt(i)}>
                  <span class="unpack-log-list-badge">{e.success ? 'OK' : 'FAIL'}</span>
                  <span class="unpack-log-list-name" title={e.archive}>
                    {pathBasename(e.archive)}
                  </span>
                  <span class="unpack-log-list-time">{formatLogTimeOfDay(e.finished_at_ms)}</span>
                  {hasPattern && <span class="unpack-log-list-matches">{row.matchCount}</span>}
                </button>
              );
            })
          )}
        </div>
        <div class="unpack-log-detail">
          {selectedRow ? (
            <>
              <div class="unpack-log-detail-nav">
                <button type="button" class="settings-button" disabled={position <= 0} onClick={() => selectAt(position - 1)}>
                  ← Prev
                </button>
                <span class="unpack-log-detail-pos">
                  {position + 1} / {rows.length}
                  {hasPattern && ` · ${selectedRow.matchCount} matching lines`}
                </span>
                <button
                  type="button"
                  class="settings-button"
                  disabled={position >= rows.length - 1}
                  onClick={() => selectAt(position + 1)}
                >
                  Next →
                </button>
              </div>
              <EntryDetail row={selectedRow} hasPattern={hasPattern} />
            </>
          ) : (
            <div class="unpack-log-empty">Nothing to show.</div>
          )}
        </div>
      </div>
    </main>
  );
}
