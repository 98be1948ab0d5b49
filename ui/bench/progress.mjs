// Bench: how long a download-progress event takes to reach the screen with a large library, and how big the
// built page's script and style are compressed. Prints figures; asserts nothing.
//   node bench/progress.mjs [DIST] [--games 500] [--downloads 20] [--seconds 10]
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { backendGame, launchChromium, openPage, serve, waitForCall } from '../e2e/support.mjs';
import { benchOptions } from './options.mjs';

const { dist, games: GAMES, downloads: DOWNLOADS, seconds: SECONDS } = benchOptions({ games: 500, downloads: 20, seconds: 10 });

function sizes() {
  const assets = join(dist, 'assets');
  const rows = readdirSync(assets)
    .filter((f) => /\.(js|css)$/.test(f))
    .map((f) => {
      const raw = readFileSync(join(assets, f));
      const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      return { file: f, raw: raw.length, gzip: gzipSync(raw, { level: 9 }).length, br };
    });
  const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
  console.log('built page, script and style:');
  for (const r of rows) console.log(`  ${r.file.padEnd(32)} ${kib(r.raw).padStart(10)} raw ${kib(r.gzip).padStart(10)} gzip ${kib(r.br).padStart(10)} brotli`);
  const total = rows.reduce((t, r) => ({ raw: t.raw + r.raw, gzip: t.gzip + r.gzip, br: t.br + r.br }), { raw: 0, gzip: 0, br: 0 });
  console.log(`  ${'total'.padEnd(32)} ${kib(total.raw).padStart(10)} raw ${kib(total.gzip).padStart(10)} gzip ${kib(total.br).padStart(10)} brotli (target < 150 KiB)`);
}

/** Runs inside the page: every 100 ms one progress event per download, each in a task of its own, as the
 * shell delivers them; each event's time runs from its task's start to the task after the next frame. */
function drive({ ids, seconds }) {
  return new Promise((done) => {
    const samples = [];
    const channel = new MessageChannel();
    const queue = [];
    channel.port1.onmessage = () => queue.shift()();
    const task = (fn) => {
      queue.push(fn);
      channel.port2.postMessage(0);
    };
    let round = 0;
    const rounds = Math.round((seconds * 1000) / 100);
    const tick = () => {
      round++;
      for (const [i, id] of ids.entries()) {
        task(() => {
          const t0 = performance.now();
          const downloaded = Math.min(1, (round + i) / (rounds + ids.length)) * 4e9;
          window.__standIn.emit('game-download-progress', {
            id,
            downloaded_bytes: Math.round(downloaded),
            total_bytes: 4e9,
            bytes_per_second: 20e6 + i * 1e5 + round,
            active_peer_count: 1 + (round % 3),
          });
          requestAnimationFrame(() => task(() => samples.push(performance.now() - t0)));
        });
      }
      if (round < rounds) setTimeout(tick, 100);
      else setTimeout(() => done(samples), 500);
    };
    tick();
  });
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

sizes();
const server = await serve(dist);
const browser = await launchChromium();
try {
  const page = await openPage(browser, server.url, {
    config: { store: { 'game-directory': '/games', 'ui-settings': { filter: 'all', sort: 'az', bg: 'gradient' } } },
  });
  await waitForCall(page, 'request_games');
  const games = Array.from({ length: GAMES }, (_, i) =>
    backendGame(`game-${String(i).padStart(3, '0')}`, {
      name: `Game ${String(i).padStart(3, '0')} ${['Arena', 'Legends', 'Tactics', 'Racer'][i % 4]}`,
      installed: i % 5 === 0,
      downloaded: i % 3 === 0,
      size: (i + 1) * 37_000_000,
      peer_count: 1 + (i % 4),
    }),
  );
  const ids = games.slice(0, DOWNLOADS).map((g) => g.id);
  await page.evaluate(
    ([g, d]) => window.__standIn.emit('games-list-updated', { games: g, active_operations: d.map((id) => ({ id, operation: 'Downloading' })) }),
    [games, ids],
  );
  // The grid holds the cards near the view; sorted by name, the downloading ones are the first.
  await page.waitForFunction((n) => document.querySelector('.results-count b')?.textContent === String(n), GAMES);
  await page.waitForTimeout(500);
  const samples = (await page.evaluate(drive, { ids, seconds: SECONDS })).sort((a, b) => a - b);
  const cards = await page.locator('.dl').count();
  console.log(`event to paint, ${GAMES} games, ${DOWNLOADS} downloads, one progress event each every 100 ms for ${SECONDS} s:`);
  console.log(`  samples ${samples.length}, downloading cards ${cards}`);
  console.log(`  median ${pct(samples, 50).toFixed(2)} ms (target < 16), p99 ${pct(samples, 99).toFixed(2)} ms (target < 50), max ${samples.at(-1).toFixed(2)} ms`);
  await page.context().close();
} finally {
  await browser.close();
  await server.close();
}
