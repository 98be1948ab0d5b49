// The page's root: the launcher screen in "main", the extraction log when the address says `?view=unpack-logs`
//. The screens themselves are placeholders until they are built.
import { useEffect, useState } from 'preact/hooks';
import { announceReady, listen } from './shell/core';
import type { UnlistenFn } from './shell/core';
import { openUnpackLogsWindow } from './unpackLogsWindow';

export function viewOf(search: string): 'unpack-logs' | 'launcher' {
  return new URLSearchParams(search).get('view') === 'unpack-logs' ? 'unpack-logs' : 'launcher';
}

function LauncherApp() {
  return (
    <div class="launcher">
      <h1 class="launcher-title">Quorvin Launcher</h1>
      <button id="open-unpack-logs" type="button" onClick={() => void openUnpackLogsWindow()}>
        Unpack logs
      </button>
    </div>
  );
}

function UnpackLogsWindow() {
  // Counts "unpack-logs-updated" until the log view replaces this placeholder.
  const [updates, setUpdates] = useState(0);
  useEffect(() => {
    let unlisten: UnlistenFn | undefined;
    let gone = false;
    listen('unpack-logs-updated', () => setUpdates((n) => n + 1)).then(
      (u) => (gone ? u() : (unlisten = u)),
      (e) => console.error('Failed to listen to unpack-logs-updated:', e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
  return (
    <main class="unpack-log-window" data-updates={updates}>
      <h1 class="unpack-log-title">Unpack Logs</h1>
    </main>
  );
}

export function Root() {
  // Children's effects run before this one, so their listeners exist when the shell delivers held events.
  useEffect(() => {
    try {
      announceReady();
    } catch (e) {
      console.error('Failed to announce the page:', e);
    }
  }, []);
  return viewOf(window.location.search) === 'unpack-logs' ? <UnpackLogsWindow /> : <LauncherApp />;
}
