// What the page tests and the bench share: a static server for the built page, one Chromium, pages with the
// stand-in bridge, and small readers of what the stand-in recorded.
import { createServer } from 'node:http';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VESSIQ_CHROMIUM || '/usr/bin/chromium';
const here = fileURLToPath(new URL('.', import.meta.url));
export const UI_DIR = resolve(here, '..');
/** The page↔backend contract the backend is built from: its commands with their argument keys, its events. */
export const CONTRACT = JSON.parse(readFileSync(join(UI_DIR, '..', 'src', 'desktop', 'page_contract.json'), 'utf8'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.png': 'image/png',
};

/** Serves `dist` as the shell does: unknown paths get the entry page. */
export function serve(dist) {
  const root = resolve(dist);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    let file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({ url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }),
    ),
  );
}

export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

/**
 * A fresh context and page on the built page with the stand-in bridge configured by `config`. Console errors
 * are collected in `page.consoleErrors`, warnings in `page.consoleWarnings`.
 */
export async function openPage(browser, baseUrl, { config = {}, path = '/', viewport, locale = 'en-US', reducedMotion } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1526, height: 1120 },
    locale,
    reducedMotion,
  });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.consoleWarnings = [];
  page.on('console', (m) => m.type() === 'error' && page.consoleErrors.push(m.text()));
  page.on('console', (m) => m.type() === 'warning' && page.consoleWarnings.push(m.text()));
  page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
  await page.addInitScript((c) => (window.__standInConfig = c), config);
  await page.addInitScript({ path: join(here, 'stand-in-bridge.js') });
  await page.goto(baseUrl + path);
  return page;
}

/** The calls the page made so far, optionally only those of one command. */
export function calls(page, cmd) {
  return page.evaluate((c) => window.__standIn.calls.filter((x) => !c || x.cmd === c), cmd ?? null);
}

export async function waitForCall(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => window.__standIn.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
  return calls(page, cmd);
}

/** Emits a backend event of the contract and returns after the next frame, by which time the page has applied it. */
export function emit(page, event, payload) {
  if (!Object.hasOwn(CONTRACT.events, event)) throw new Error(`${event} is not an event of the page contract`);
  return page.evaluate(
    ([e, p]) => {
      window.__standIn.emit(e, p);
      return new Promise((done) => requestAnimationFrame(() => done()));
    },
    [event, payload === undefined ? null : payload],
  );
}

/** A catalogue game as the backend sends it. */
export function backendGame(id, over = {}) {
  return {
    id,
    name: id.charAt(0).toUpperCase() + id.slice(1),
    description: '',
    release_year: '',
    publisher: '',
    max_players: 8,
    version: '',
    genre: 'Shooter',
    size: 1073741824,
    downloaded: false,
    installed: false,
    availability: 'Ready',
    ovk_game_version: null,
    local_version: null,
    peer_count: 1,
    can_host_server: false,
    ...over,
  };
}
