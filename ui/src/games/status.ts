// What a game's record means for display: its status class, update check, primary action and labels.
import type { InstallStatus, UiGame } from './types';

export const BUSY_STATUSES: ReadonlySet<InstallStatus> = new Set<InstallStatus>([
  'CheckingPeers',
  'Downloading',
  'Installing',
  'Uninstalling',
  'Removing',
]);

export function isBusy(status: InstallStatus): boolean {
  return BUSY_STATUSES.has(status);
}

const OPERATION_STATUS: Readonly<Record<string, InstallStatus>> = {
  Downloading: 'Downloading',
  Installing: 'Installing',
  Updating: 'Installing',
  Uninstalling: 'Uninstalling',
  RemovingDownload: 'Removing',
};

/** The status of a backend operation kind; undefined for a kind the page does not know. */
export function statusFromOperation(operation: unknown): InstallStatus | undefined {
  return typeof operation === 'string' && Object.hasOwn(OPERATION_STATUS, operation)
    ? OPERATION_STATUS[operation]
    : undefined;
}

export type StatusClass = 'installed' | 'local' | 'downloading' | 'busy' | 'none';
export type ActionKind = 'play' | 'update' | 'install' | 'download' | 'busy' | 'disabled';

export const STATUS_RANK: Readonly<Record<StatusClass, number>> = {
  installed: 0,
  local: 1,
  downloading: 2,
  busy: 3,
  none: 4,
};

export const STATE_CHIP_LABELS: Readonly<Record<StatusClass, string>> = {
  installed: 'Installed',
  local: 'Local',
  downloading: 'Downloading',
  busy: 'Working',
  none: '',
};

const STATUS_TEXTS: Readonly<Record<StatusClass, string>> = {
  installed: 'Installed',
  local: 'Downloaded',
  downloading: 'Downloading',
  busy: 'Working…',
  none: 'Not downloaded',
};

type StatusFields = Pick<UiGame, 'installed' | 'downloaded' | 'install_status'>;

export function statusClass(game: StatusFields): StatusClass {
  if (game.install_status === 'Downloading') return 'downloading';
  if (isBusy(game.install_status)) return 'busy';
  if (game.installed) return 'installed';
  if (game.downloaded) return 'local';
  return 'none';
}

/** True when the game can be had from nowhere. */
export function isUnavailable(game: StatusFields & Pick<UiGame, 'peer_count'>): boolean {
  return !game.installed && !game.downloaded && game.peer_count === 0 && game.install_status === 'NotInstalled';
}

/** Leading white space, an optional sign, then the leading decimal digits; NaN when there are none. */
function leadingInteger(text: string): number {
  return parseInt(text, 10);
}

export function hasUpdate(game: Pick<UiGame, 'installed' | 'local_version' | 'ovk_game_version'>): boolean {
  if (!game.installed) return false;
  const local = game.local_version ?? '';
  const catalogue = game.ovk_game_version ?? '';
  if (local === '') return catalogue !== '';
  if (catalogue === '') return false;
  const l = leadingInteger(local);
  const c = leadingInteger(catalogue);
  return !Number.isNaN(l) && !Number.isNaN(c) && c > l;
}

export function primaryActionKind(game: UiGame): ActionKind {
  if (isBusy(game.install_status)) return 'busy';
  if (isUnavailable(game)) return 'disabled';
  if (game.installed) return hasUpdate(game) ? 'update' : 'play';
  if (game.downloaded) return 'install';
  return 'download';
}

const BUSY_LABELS: Partial<Record<InstallStatus, string>> = {
  CheckingPeers: 'Checking peers…',
  Installing: 'Installing…',
  Uninstalling: 'Uninstalling…',
  Removing: 'Removing…',
};

/** The button text of a busy status; undefined for Downloading and the idle statuses. */
export function busyLabel(game: Pick<UiGame, 'install_status'>): string | undefined {
  return BUSY_LABELS[game.install_status];
}

export function primaryActionLabel(game: UiGame): string {
  const busy = busyLabel(game);
  if (busy !== undefined) return busy;
  if (isUnavailable(game)) return 'Unavailable';
  if (game.installed) return hasUpdate(game) ? 'Update' : 'Play';
  return game.downloaded ? 'Install' : 'Download';
}

/** The details dialog's Status text. */
export function statusText(game: StatusFields): string {
  return STATUS_TEXTS[statusClass(game)];
}
