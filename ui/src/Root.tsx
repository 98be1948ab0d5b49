// The page's root: the launcher screen in "main", the extraction log when the address says `?view=unpack-logs`.
import { useEffect } from 'preact/hooks';
import { LauncherApp } from './LauncherApp';
import { announceReady } from './shell/core';
import { UnpackLogsWindow } from './UnpackLogsWindow';

export function viewOf(search: string): 'unpack-logs' | 'launcher' {
  return new URLSearchParams(search).get('view') === 'unpack-logs' ? 'unpack-logs' : 'launcher';
}

export function Root() {
  // Children's effects run before this one, so their first listeners exist when the shell delivers held events.
  useEffect(() => {
    try {
      announceReady();
    } catch (e) {
      console.error('Failed to announce the page:', e);
    }
  }, []);
  return viewOf(window.location.search) === 'unpack-logs' ? <UnpackLogsWindow /> : <LauncherApp />;
}
