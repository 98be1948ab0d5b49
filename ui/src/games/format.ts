// Display forms of sizes, versions, players, speeds, times and download figures. Rounding to a fixed number
// of decimals rounds the exact double value, ties up (`toFixed` and `Math.round` on non-negative numbers).
import type { UiGame } from './types';

const GIB = 1073741824;
const MIB = 1048576;

export const MISSING = '—';

export function formatSize(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  if (bytes >= MIB) return `${Math.round(bytes / MIB)} MB`;
  return `${bytes} B`;
}

/** "1.50" → "1.5", "2.00" → "2", "1.05" stays; text without a point is unchanged. */
export function trimTrailingZeros(text: string): string {
  if (!text.includes('.')) return text;
  return text.replace(/(\.\d*[1-9])0+$/, '$1').replace(/\.0+$/, '');
}

/** Downloaded and total bytes while downloading. */
export function formatTransferSize(bytes: number): string {
  const b = Math.max(0, bytes);
  if (b < GIB) return `${Math.round(b / MIB)} MB`;
  const g = b / GIB;
  return `${trimTrailingZeros(g.toFixed(g >= 10 ? 1 : 2))} GB`;
}

/** An 8-digit "version.ini" version as YYYY.MM.DD; other texts unchanged; nothing as "—". */
export function formatVersion(version: string | null | undefined): string {
  if (version === null || version === undefined || version === '') return MISSING;
  if (/^[0-9]{8}$/.test(version)) return `${version.slice(0, 4)}.${version.slice(4, 6)}.${version.slice(6)}`;
  return version;
}

export function formatPlayers(count: number | null | undefined): string {
  if (typeof count !== 'number' || Number.isNaN(count) || count <= 0) return MISSING;
  return count === 1 ? '1' : `1–${count}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  const m = Math.max(0, bytesPerSecond) / 1_000_000;
  return `${m >= 100 ? Math.round(m) : m.toFixed(1)} MB/s`;
}

export function formatSpeedRounded(bytesPerSecond: number): string {
  return `${Math.round(Math.max(0, bytesPerSecond) / 1_000_000)} MB/s`;
}

export function formatTimeLeft(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return MISSING;
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

/** The download's share from 0 to 100, not rounded. */
export function downloadPercent(game: Pick<UiGame, 'download_progress'>): number {
  const p = game.download_progress;
  if (!p || !(p.total_bytes > 0)) return 0;
  return Math.min(100, Math.max(0, (100 * p.downloaded_bytes) / p.total_bytes));
}

export interface DownloadFigures {
  /** Whole percent, never above 99. */
  pct: number;
  downloaded: number;
  total: number;
  speed: number;
  /** Seconds; infinite while the speed is 0. */
  eta: number;
  activePeerCount: number;
}

export function downloadFigures(game: Pick<UiGame, 'download_progress' | 'size'>): DownloadFigures {
  const p = game.download_progress;
  const downloaded = p ? p.downloaded_bytes : 0;
  const total = p ? p.total_bytes : game.size;
  const speed = p ? p.bytes_per_second : 0;
  return {
    pct: Math.min(99, Math.round(downloadPercent(game))),
    downloaded,
    total,
    speed,
    eta: speed > 0 ? Math.max(0, total - downloaded) / speed : Infinity,
    activePeerCount: p ? p.active_peer_count : 0,
  };
}
