import { describe, expect, it } from 'vitest';
import {
  downloadFigures,
  downloadPercent,
  formatPlayers,
  formatSize,
  formatSpeed,
  formatSpeedRounded,
  formatTimeLeft,
  formatTransferSize,
  formatVersion,
  trimTrailingZeros,
} from '../src/games/format';
import { game } from './fixtures';

const GIB = 1073741824;
const MIB = 1048576;

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [1048575, '1048575 B'],
    [MIB, '1 MB'],
    [700 * MIB, '700 MB'],
    [2.5 * MIB, '3 MB'],
    [GIB - 1, '1024 MB'],
    [GIB, '1.0 GB'],
    [1342177280, '1.3 GB'],
    [12.5 * GIB, '12.5 GB'],
  ])('formatSize(%s) is %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    [-5, '0 MB'],
    [0, '0 MB'],
    [1023.5 * MIB, '1024 MB'],
    [GIB, '1 GB'],
    [1.5 * GIB, '1.5 GB'],
    [1342177280, '1.25 GB'],
    [12.3 * GIB, '12.3 GB'],
    [20 * GIB, '20 GB'],
    [10737418240, '10 GB'],
    [9.996 * GIB, '10 GB'],
  ])('formatTransferSize(%s) is %s', (bytes, text) => expect(formatTransferSize(bytes)).toBe(text));

  it.each([
    ['1.50', '1.5'],
    ['1.05', '1.05'],
    ['2.00', '2'],
    ['10.0', '10'],
    ['100', '100'],
    ['12.30', '12.3'],
  ])('trimTrailingZeros(%s) is %s', (text, out) => expect(trimTrailingZeros(text)).toBe(out));

  it.each([
    [null, '—'],
    [undefined, '—'],
    ['', '—'],
    ['20240131', '2024.01.31'],
    ['2024013', '2024013'],
    ['2024a131', '2024a131'],
    ['1.0', '1.0'],
    ['202401311', '202401311'],
  ])('formatVersion(%s) is %s', (v, text) => expect(formatVersion(v)).toBe(text));

  it.each([
    [null, '—'],
    [0, '—'],
    [-3, '—'],
    [1, '1'],
    [8, '1–8'],
    [16, '1–16'],
  ])('formatPlayers(%s) is %s', (n, text) => expect(formatPlayers(n)).toBe(text));

  it.each([
    [-1, '0.0 MB/s', '0 MB/s'],
    [0, '0.0 MB/s', '0 MB/s'],
    [12_300_000, '12.3 MB/s', '12 MB/s'],
    [12_500_000, '12.5 MB/s', '13 MB/s'],
    [99_960_000, '100.0 MB/s', '100 MB/s'],
    [150_000_000, '150 MB/s', '150 MB/s'],
    [100_400_000, '100 MB/s', '100 MB/s'],
  ])('formatSpeed(%s) is %s, rounded %s', (bps, one, whole) => {
    expect(formatSpeed(bps)).toBe(one);
    expect(formatSpeedRounded(bps)).toBe(whole);
  });

  it.each([
    [Infinity, '—'],
    [NaN, '—'],
    [0, '—'],
    [-4, '—'],
    [42, '42 s'],
    [59.4, '59 s'],
    [59.5, '60 s'],
    [60, '1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [3569, '59 min'],
    [3570, '1 h 0 min'],
    [5400, '1 h 30 min'],
    [90000, '25 h 0 min'],
  ])('formatTimeLeft(%s) is %s', (s, text) => expect(formatTimeLeft(s)).toBe(text));
});

describe('download figures', () => {
  const progress = (downloaded_bytes: number, total_bytes: number, bytes_per_second = 0, active_peer_count = 0) =>
    game({ size: 5000, download_progress: { downloaded_bytes, total_bytes, bytes_per_second, active_peer_count } });

  it.each([
    [game(), 0, 0],
    [progress(10, 0), 0, 0],
    [progress(0, 100), 0, 0],
    [progress(42, 100), 42, 42],
    [progress(996, 1000), 99.6, 99],
    [progress(9995, 10000), 99.95, 99],
    [progress(100, 100), 100, 99],
    [progress(150, 100), 100, 99],
  ])('percent and shown percentage %#', (g, percent, pct) => {
    expect(downloadPercent(g)).toBeCloseTo(percent, 10);
    expect(downloadFigures(g).pct).toBe(pct);
  });

  it('without a report: total is the size, speed 0, time left infinite', () => {
    expect(downloadFigures(game({ size: 5000 }))).toEqual({
      pct: 0,
      downloaded: 0,
      total: 5000,
      speed: 0,
      eta: Infinity,
      activePeerCount: 0,
    });
  });

  it('time left is the remaining bytes over the speed, never negative', () => {
    expect(downloadFigures(progress(400, 1000, 100, 2))).toMatchObject({ eta: 6, activePeerCount: 2 });
    expect(downloadFigures(progress(1000, 1000, 100)).eta).toBe(0);
  });
});
