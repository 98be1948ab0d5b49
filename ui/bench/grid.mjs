// Bench: how long search, filter and sort take from the input to the next frame with a large library whose
// games all have covers. Prints figures; asserts nothing.
//   node bench/grid.mjs [DIST] [--games 500] [--rounds 12] [--covers 0]
import { backendGame, launchChromium, openPage, serve, waitForCall } from '../e2e/support.mjs';
import { benchOptions } from './options.mjs';

const { dist, games: GAMES, rounds: ROUNDS, covers } = benchOptions({ games: 500, rounds: 12, covers: 1 });
const COVERS = covers !== 0;
const WORDS = ['Arena', 'Legends', 'Tactics', 'Racer', 'Edge', 'Frontier', 'Shadow', 'Kingdom', 'Speed', 'Dread'];
const GENRES = ['Shooter', 'Strategy', 'Racing', 'RPG', 'Sports'];

/** Runs inside the page: a JPEG cover of 480×640 for every game, each of its own, as the shell sends them. */
function makeCovers(ids) {
  const canvas = document.createElement('canvas');
  canvas.width = 480;
  canvas.height = 640;
  const g = canvas.getContext('2d');
  const covers = {};
  ids.forEach((id, i) => {
    const grad = g.createLinearGradient(0, 0, 480, 640);
    grad.addColorStop(0, `hsl(${(i * 37) % 360} 70% 40%)`);
    grad.addColorStop(1, `hsl(${(i * 91) % 360} 60% 12%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, 480, 640);
    for (let k = 0; k < 40; k++) {
      g.fillStyle = `hsla(${(i * 13 + k * 29) % 360} 80% 60% / 0.35)`;
      g.beginPath();
      g.arc((k * 97 + i * 7) % 480, (k * 53 + i * 11) % 640, 20 + ((k * 17) % 60), 0, Math.PI * 2);
      g.fill();
    }
    g.fillStyle = '#fff';
    g.font = 'bold 56px sans-serif';
    g.fillText(id, 24, 600);
    covers[id] = canvas.toDataURL('image/jpeg', 0.85);
  });
  window.__standInConfig.thumbnails = covers;
}

/**
 * Runs inside the page: starts timing each trusted input or click as it is dispatched, and ends it in the task
 * after the next frame (the frame that shows its result). Samples collect in `window.__gridSamples`.
 */
function installProbe() {
  window.__gridSamples = [];
  const channel = new MessageChannel();
  let pending = null;
  channel.port1.onmessage = () => {
    const p = pending;
    pending = null;
    if (p) window.__gridSamples.push(performance.now() - p);
  };
  const start = (e) => {
    if (!e.isTrusted) return;
    const t0 = performance.now();
    requestAnimationFrame(() => {
      pending = t0;
      channel.port2.postMessage(0);
    });
  };
  window.addEventListener('input', start, true);
  window.addEventListener('click', start, true);
}

/** The last sample, once the page has one more than `before`; then a pause so the next input starts idle. */
async function sample(page, before) {
  await page.waitForFunction((n) => window.__gridSamples.length > n, before);
  const value = await page.evaluate(() => window.__gridSamples.at(-1));
  await page.waitForTimeout(120);
  return value;
}

const samplesNow = (page) => page.evaluate(() => window.__gridSamples.length);

async function timed(page, act) {
  const before = await samplesNow(page);
  await act();
  return sample(page, before);
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const server = await serve(dist);
const browser = await launchChromium();
try {
  const page = await openPage(browser, server.url, {
    config: { store: { 'game-directory': '/games', 'ui-settings': { filter: 'all', sort: 'az', bg: 'gradient' } } },
  });
  await waitForCall(page, 'request_games');
  const games = Array.from({ length: GAMES }, (_, i) =>
    backendGame(`game-${String(i).padStart(3, '0')}`, {
      name: `${WORDS[i % WORDS.length]} ${WORDS[(i * 7 + 3) % WORDS.length]} ${i}`,
      genre: GENRES[i % GENRES.length],
      // Not tied to the name's first word, so that each filter shows other cards at the top.
      installed: i % 7 === 0,
      downloaded: i % 3 === 1,
      size: ((i * 7919) % 500) * 37_000_000 + 1,
      peer_count: 1 + (i % 4),
    }),
  );
  if (COVERS) await page.evaluate(makeCovers, games.map((g) => g.id));
  await page.evaluate((g) => window.__standIn.emit('games-list-updated', { games: g, active_operations: [] }), games);
  await page.waitForFunction((n) => document.querySelector('.results-count b')?.textContent === String(n), GAMES);
  // Every game's cover has come once (a scroll through the grid), as after a while of use.
  const covered = () =>
    page.waitForFunction(() => [...document.querySelectorAll('.card .cover')].every((c) => c.dataset.cover === 'picture'));
  if (COVERS) {
    const wrap = page.locator('.grid-wrap');
    for (;;) {
      await covered();
      const more = await wrap.evaluate((w) => {
        const before = w.scrollTop;
        w.scrollTop += w.clientHeight;
        return w.scrollTop > before;
      });
      if (!more) break;
      await page.waitForTimeout(50);
    }
    await wrap.evaluate((w) => (w.scrollTop = 0));
    await covered();
  }
  await page.waitForTimeout(1000);
  await page.evaluate(installProbe);
  await page.waitForTimeout(500);

  const results = { 'search typed': [], 'search cleared': [], 'filter change': [], 'sort change': [] };
  const search = page.locator('.search input');
  const tabs = ['local', 'installed', 'all'];
  const sorts = ['Size (largest)', 'Status', 'Size (smallest)', 'Name (A–Z)'];
  for (let r = 0; r < ROUNDS; r++) {
    await search.click();
    await page.waitForTimeout(120);
    for (const ch of r % 2 === 0 ? 'ed' : 'ar') results['search typed'].push(await timed(page, () => page.keyboard.type(ch)));
    await page.keyboard.press('Control+A');
    results['search cleared'].push(await timed(page, () => page.keyboard.press('Backspace')));
    for (const tab of tabs)
      results['filter change'].push(await timed(page, () => page.locator(`.seg-btn[data-key="${tab}"]`).click()));
    for (const label of sorts) {
      await page.locator('.sort-btn').click();
      await page.waitForTimeout(120);
      results['sort change'].push(
        await timed(page, () => page.locator('.sort-menu button', { hasText: label }).click()),
      );
    }
  }

  console.log(`input to next frame, ${GAMES} games${COVERS ? ' with covers' : ''}, ${ROUNDS} rounds (targets: median <= 16 ms, p95 <= 50 ms):`);
  for (const [name, list] of Object.entries(results)) {
    const s = list.sort((a, b) => a - b);
    console.log(
      `  ${name.padEnd(15)} samples ${String(s.length).padStart(3)}  median ${pct(s, 50).toFixed(1).padStart(6)} ms  p95 ${pct(s, 95).toFixed(1).padStart(6)} ms  max ${s.at(-1).toFixed(1).padStart(6)} ms`,
    );
  }
  await page.context().close();
} finally {
  await browser.close();
  await server.close();
}
