// The launcher page in Chromium against the built files, with the stand-in bridge in place of the shell.
// VESSIQ_UI_DIST names the built page; screenshots go to VESSIQ_UI_SHOTS.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { backendGame, calls, CONTRACT, emit, launchChromium, openPage, serve, UI_DIR, waitForCall } from './support.mjs';

const DIST = process.env.VESSIQ_UI_DIST || join(UI_DIR, '..', 'dist');
const SHOTS = process.env.VESSIQ_UI_SHOTS || join(UI_DIR, 'e2e-shots');

const EVENTS = [
  'games-list-updated',
  'game-download-failed',
  'game-download-peers-gone',
  'game-download-progress',
  'game-no-peers',
  'game-install-finished',
  'game-install-failed',
  'game-uninstall-failed',
  'game-remove-download-finished',
  'game-remove-download-failed',
  'peer-count-updated',
  'game-failure-reason',
  'game-run-failed',
  'peer-runtime-failed',
  'peer-local-ready',
];

const GIB = 1073741824;
// The bound of every wait: playwright's own default for its actions and waits, which no check shortens.
const LIMIT_MS = 30_000;
const catalogue = () => [
  backendGame('quake', {
    installed: true,
    downloaded: true,
    peer_count: 3,
    publisher: 'id Software',
    release_year: '1996',
    local_version: '20240131',
    ovk_game_version: '20240131',
    can_host_server: true,
    description: 'Fight<br>horrors.',
  }),
  backendGame('doom', { installed: true, local_version: '20240101', ovk_game_version: '20240201', size: 2.5 * GIB }),
  backendGame('ut', { name: 'Unreal Tournament 2004', downloaded: true, peer_count: 0, genre: 'Arena' }),
  backendGame('warcraft', { name: 'Warcraft III', peer_count: 2, genre: 'Strategy', size: 3 * GIB }),
  backendGame('cs', { name: 'Counter-Strike 1.6', peer_count: 4 }),
  backendGame('aoe', { name: 'Age of Empires II', installed: true, peer_count: 0, genre: '' }),
  backendGame('ghost', { name: 'Ghost', peer_count: 0 }),
];
const OPS = [{ id: 'cs', operation: 'Downloading' }, { id: 'aoe', operation: 'Uninstalling' }];
// A 1 × 1 picture as the backend's thumbnail answer.
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const PROGRESS = { id: 'cs', downloaded_bytes: 450 * 1048576, total_bytes: GIB, bytes_per_second: 12_300_000, active_peer_count: 2 };

let server;
let browser;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await serve(DIST);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A launcher with the folder "/games" set, the catalogue listed and the download's progress reported. */
async function launcher(opts = {}) {
  const { settings = { filter: 'all' }, store = {}, ...rest } = opts;
  const page = await openPage(browser, server.url, {
    ...rest,
    config: { store: { 'game-directory': '/games', 'ui-settings': settings, ...store }, ...(rest.config || {}) },
  });
  await waitForCall(page, 'request_games');
  await emit(page, 'games-list-updated', { games: catalogue(), active_operations: OPS });
  await emit(page, 'game-download-progress', PROGRESS);
  await page.locator('.card').first().waitFor();
  return page;
}

const card = (page, id) => page.locator(`.card[data-game-id="${id}"]`);
/** Waits until `done()` holds or the limit every wait of this file has (playwright's default) has passed. */
async function until(page, done) {
  const deadline = Date.now() + LIMIT_MS;
  while (!done() && Date.now() < deadline) await page.waitForTimeout(25);
}
async function waitForConsole(page, prefix) {
  await until(page, () => page.consoleErrors.some((e) => e.startsWith(prefix)));
  assert.ok(page.consoleErrors.some((e) => e.startsWith(prefix)), `no console line "${prefix}": ${page.consoleErrors}`);
}
const lastCall = async (page, cmd) => (await calls(page, cmd)).at(-1);

async function axeFindings(page) {
  await page.addScriptTag({ path: join(UI_DIR, 'node_modules/axe-core/axe.min.js') });
  const result = await page.evaluate(() =>
    window.axe.run(document, { rules: { 'color-contrast': { enabled: false } }, resultTypes: ['violations'] }),
  );
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

describe('start', () => {
  test('the stand-in answers exactly the contract\'s commands; the events listened to are the contract\'s', async () => {
    const page = await openPage(browser, server.url);
    const answered = await page.evaluate(() => window.__standIn.backendCommands);
    assert.deepEqual([...answered].sort(), Object.keys(CONTRACT.commands).sort());
    for (const event of EVENTS) assert.ok(Object.hasOwn(CONTRACT.events, event), event);
    await page.context().close();
  });

  test('subscribes to its events in order before asking for the games', async () => {
    const page = await openPage(browser, server.url, { config: { store: { 'game-directory': '/games' } } });
    await waitForCall(page, 'request_games');
    await waitForCall(page, 'update_game_directory');
    const all = await calls(page);
    const listens = all.filter((c) => c.cmd === 'plugin:event|listen');
    assert.deepEqual(listens.map((c) => c.args.event), EVENTS);
    const lastListen = all.lastIndexOf(listens.at(-1));
    assert.ok(all.findIndex((c) => c.cmd === 'request_games') > lastListen);
    assert.deepEqual(await lastCall(page, 'plugin:store|load'), {
      cmd: 'plugin:store|load',
      args: { path: 'launcher-settings.json', options: { autoSave: true, defaults: { 'game-directory': '' } } },
    });
    assert.deepEqual((await lastCall(page, 'game_directory_exists')).args, { path: '/games' });
    assert.deepEqual((await lastCall(page, 'update_game_directory')).args, { path: '/games' });
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 0 of 0 games');
    assert.equal(await page.locator('.empty-state-title').innerText(), 'Scanning for games');
    assert.deepEqual(await calls(page, 'plugin:store|set'), [
      { cmd: 'plugin:store|set', args: { rid: 1, key: 'game-directory', value: '/games' } },
    ]);
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });

  test('a failed subscription stops the rest and the request; the console says why', async () => {
    const page = await openPage(browser, server.url, {
      config: { store: { 'game-directory': '/games', 'ui-settings': { filter: 'all' } }, failListenAt: 5 },
    });
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === 'plugin:event|listen').length === 5);
    await waitForCall(page, 'update_game_directory');
    await emit(page, 'games-list-updated', [backendGame('quake')]);
    await page.locator('.card').waitFor();
    await emit(page, 'game-no-peers', 'quake');
    assert.equal(await page.locator('.card-status').innerText(), '');
    assert.equal((await calls(page, 'plugin:event|listen')).length, 5);
    assert.deepEqual(await calls(page, 'request_games'), []);
    await waitForConsole(page, 'Failed to register game listeners:');
    await page.context().close();
  });

  test('with no folder: the folder state, then the dialog picks one and the library scans it', async () => {
    const page = await openPage(browser, server.url, { config: { dialogAnswer: '/srv/games' } });
    await waitForCall(page, 'request_games');
    assert.equal(await page.locator('.empty-state-title').innerText(), 'Please select a game folder');
    assert.equal(await page.locator('.results-bar').count(), 0);
    await page.getByRole('button', { name: 'Choose folder' }).click();
    assert.deepEqual((await waitForCall(page, 'plugin:dialog|open'))[0].args, { options: { multiple: false, directory: true } });
    await waitForCall(page, 'update_game_directory');
    assert.deepEqual((await lastCall(page, 'plugin:store|set')).args, { rid: 1, key: 'game-directory', value: '/srv/games' });
    await page.locator('.results-count').waitFor();
    await emit(page, 'games-list-updated', [backendGame('quake', { installed: true })]);
    await page.locator('.card').waitFor();
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 1 of 1 games');
    await page.context().close();
  });

  test('a stored folder that is gone shows the folder state and hands nothing over', async () => {
    const page = await openPage(browser, server.url, {
      config: { store: { 'game-directory': '/gone' }, missingDirs: ['/gone'] },
    });
    await waitForCall(page, 'game_directory_exists');
    await waitForCall(page, 'request_games');
    assert.equal(await page.locator('.empty-state-title').innerText(), 'Please select a game folder');
    assert.equal(await page.locator('.missing-folder').innerText(), 'Game folder not found: /gone');
    assert.deepEqual(await calls(page, 'update_game_directory'), []);
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Refresh library' }).click();
    await waitForCall(page, 'game_directory_exists', 2);
    assert.deepEqual(await calls(page, 'update_game_directory'), []);
    await page.context().close();
  });

  test('a stored folder that is not a text is dropped with a warning; nothing is named or checked', async () => {
    const page = await openPage(browser, server.url, { config: { store: { 'game-directory': 5 } } });
    await waitForCall(page, 'request_games');
    await page.locator('.empty-state-title', { hasText: 'Please select a game folder' }).waitFor();
    await until(page, () => page.consoleWarnings.length > 0);
    assert.deepEqual(page.consoleWarnings, ['Ignoring the stored game directory, which is not a text: 5']);
    assert.equal(await page.locator('.missing-folder').count(), 0);
    assert.deepEqual(await calls(page, 'game_directory_exists'), []);
    await page.context().close();
  });

  test('a catalogue that cannot be read shows why in place of the scan, until a hand-over succeeds', async () => {
    const reason = '/opt/vessiq/game.db: file is not a database';
    const page = await openPage(browser, server.url, {
      config: { store: { 'game-directory': '/games' }, catalogueError: reason },
    });
    await waitForCall(page, 'update_game_directory');
    const state = page.locator('.catalogue-error');
    await state.waitFor();
    assert.equal(await state.getByRole('heading').innerText(), 'The game catalogue could not be read');
    assert.equal(await state.locator('.empty-state-hint').innerText(), reason);
    assert.equal(await page.getByRole('alert').count(), 1);
    await page.evaluate(() => window.__standIn.answer('update_game_directory', () => null));
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Refresh library' }).click();
    await waitForCall(page, 'update_game_directory', 2);
    await page.locator('.empty-state-title', { hasText: 'Scanning for games' }).waitFor();
    assert.equal(await state.count(), 0);
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });
});

describe('grid and actions', () => {
  test('cards show state, peers, meta and the primary button; the grid hides unavailable games', async () => {
    const page = await launcher();
    const ids = await page.locator('.card').evaluateAll((cs) => cs.map((c) => c.dataset.gameId));
    assert.deepEqual(ids, ['doom', 'quake', 'ut', 'cs', 'aoe', 'warcraft']);
    assert.deepEqual(await page.locator('.seg-count').allInnerTexts(), ['6', '5', '3']);
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 6 of 6 games');
    const label = (id) => card(page, id).locator('.act-btn, .dl').first();
    assert.equal(await label('doom').getAttribute('class'), 'act-btn act-update act-full');
    assert.equal(await label('quake').innerText(), 'Play');
    assert.equal(await label('ut').innerText(), 'Install');
    assert.equal(await label('warcraft').innerText(), 'Download');
    assert.equal(await label('aoe').innerText(), 'Uninstalling…');
    assert.ok(await label('aoe').isDisabled());
    await label('aoe').click({ force: true });
    assert.equal(await page.locator('.modal').count(), 0, 'a click on a disabled button opens nothing');
    assert.equal(await card(page, 'aoe').locator('.state-chip').getAttribute('data-state'), 'busy');
    assert.equal(await card(page, 'warcraft').locator('.state-chip').count(), 0);
    assert.equal(await card(page, 'quake').locator('.card-mp').getAttribute('title'), '3 peers have this');
    assert.equal(await card(page, 'doom').locator('.card-mp').getAttribute('title'), '1 peer have this');
    assert.equal(await card(page, 'ut').locator('.card-mp').count(), 0);
    assert.deepEqual(await card(page, 'doom').locator('.card-meta span').allInnerTexts(), ['2.5 GB', '·', 'Shooter']);
    assert.deepEqual(await card(page, 'aoe').locator('.card-meta span').allInnerTexts(), ['1.0 GB']);
    assert.equal(await card(page, 'quake').locator('.cover-title').innerText(), 'QUAKE');
    await page.context().close();
  });

  test('each action sends its command with exactly its arguments', async () => {
    const page = await launcher({ settings: { filter: 'all', username: 'Ann', language: 'de' } });
    const player = { language: 'de', username: 'Ann' };

    await card(page, 'quake').locator('.act-btn').click();
    assert.deepEqual((await waitForCall(page, 'run_game'))[0].args, { id: 'quake', ...player });
    await card(page, 'doom').locator('.act-btn').click();
    assert.deepEqual((await waitForCall(page, 'update_game'))[0].args, { id: 'doom', ...player });
    await card(page, 'doom').locator('.act-btn', { hasText: 'Checking peers…' }).waitFor();
    await card(page, 'warcraft').locator('.act-btn').click();
    assert.deepEqual((await waitForCall(page, 'install_game'))[0].args, { id: 'warcraft', ...player });
    await card(page, 'warcraft').locator('.act-btn', { hasText: 'Checking peers…' }).waitFor();
    await card(page, 'ut').locator('.act-btn').click();
    assert.deepEqual((await waitForCall(page, 'install_game', 2))[1].args, { id: 'ut', ...player });
    assert.equal(await card(page, 'ut').locator('.act-btn').innerText(), 'Install');
    assert.equal(await page.locator('.modal').count(), 0, 'a click on the primary button opens nothing');

    await card(page, 'quake').locator('.card-title').click();
    const modal = page.locator('.modal');
    await modal.getByRole('button', { name: 'Start Server' }).click();
    assert.deepEqual((await waitForCall(page, 'start_server'))[0].args, { id: 'quake', ...player });
    await modal.getByRole('button', { name: 'View Files' }).click();
    assert.deepEqual((await waitForCall(page, 'open_game_files'))[0].args, { id: 'quake' });
    await modal.getByRole('button', { name: 'Uninstall' }).click();
    assert.deepEqual((await waitForCall(page, 'uninstall_game'))[0].args, { id: 'quake' });
    assert.equal(await modal.count(), 1, 'uninstall leaves the dialog open');
    await modal.getByRole('button', { name: 'Close' }).click();

    await card(page, 'cs').click({ position: { x: 20, y: 20 } });
    await page.getByRole('button', { name: 'Cancel download of Counter-Strike 1.6' }).click();
    assert.deepEqual((await waitForCall(page, 'cancel_download'))[0].args, { id: 'cs' });
    await page.keyboard.press('Escape');

    await card(page, 'ut').locator('.card-title').click();
    await page.locator('.modal').getByRole('button', { name: 'Remove files' }).click();
    const confirm = page.locator('.confirm-modal');
    assert.equal(
      await confirm.locator('p').innerText(),
      'This removes Unreal Tournament 2004 (1.0 GB) from this computer. Re-downloading can take a long time.',
    );
    await confirm.getByRole('button', { name: 'Remove files' }).click();
    assert.deepEqual((await waitForCall(page, 'remove_downloaded_game'))[0].args, { id: 'ut' });
    assert.equal(await page.locator('.modal').count(), 0, 'confirming closes the confirmation and the details');
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });

  test('refusals change nothing; rejections are one console line', async () => {
    const page = await launcher();
    await page.evaluate(() => {
      window.__standIn.answer('install_game', false);
      window.__standIn.fail('run_game', 'bridge down');
    });
    await card(page, 'warcraft').locator('.act-btn').click();
    await waitForCall(page, 'install_game');
    await card(page, 'quake').locator('.act-btn').click();
    await waitForCall(page, 'run_game');
    await waitForConsole(page, 'run_game failed:');
    assert.equal(await card(page, 'warcraft').locator('.act-btn').innerText(), 'Download');
    // A Play that fails says why on the game, as a failed operation does.
    await card(page, 'quake').locator('.card-status.is-error', { hasText: 'Play failed: bridge down' }).waitFor();
    await page.context().close();
  });

  test('a second Play while the first is unanswered sends nothing; after the answer Play works again', async () => {
    const page = await launcher();
    await page.evaluate(() => window.__standIn.hold('run_game'));
    const play = card(page, 'quake').locator('.act-btn');
    await play.click();
    await waitForCall(page, 'run_game');
    // The backend answers once the game had time to show; until then the button waits.
    await card(page, 'quake').locator('.act-btn:disabled', { hasText: 'Starting…' }).waitFor();
    await play.click({ force: true });
    await play.dblclick({ force: true });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 100))));
    assert.equal((await calls(page, 'run_game')).length, 1);
    // The answer, then a frame: the page has taken the answer by then.
    await page.evaluate(() => {
      window.__standIn.release('run_game');
      return new Promise((done) => requestAnimationFrame(() => done()));
    });
    assert.equal(await play.innerText(), 'Play');
    await play.click();
    await waitForCall(page, 'run_game', 2);
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });

  test('a failed event with its reason says why on the game; without one the message stays general', async () => {
    const page = await launcher();
    const reason = (id, event, text) => emit(page, 'game-failure-reason', { id, event, reason: text });
    const status = (id) => card(page, id).locator('.card-status.is-error').innerText();
    const steps = [
      [() => reason('warcraft', 'game-install-failed', 'Read-only file system'), 'game-install-failed', 'warcraft',
        'Install failed: Read-only file system'],
      [() => reason('quake', 'game-uninstall-failed', 'Permission denied'), 'game-uninstall-failed', 'quake',
        'Uninstall failed: Permission denied'],
      [() => reason('ut', 'game-remove-download-failed', 'Device or resource busy'), 'game-remove-download-failed', 'ut',
        'Remove failed: Device or resource busy'],
      [() => reason('doom', 'game-run-failed', 'failed to run game_start.cmd: /usr/bin/pkexec did not run it: the elevation was declined (status 126)'),
        'game-run-failed', 'doom',
        'Play failed: failed to run game_start.cmd: /usr/bin/pkexec did not run it: the elevation was declined (status 126)'],
      // A reason given for another event, or none: the general message.
      [() => reason('cs', 'game-uninstall-failed', 'not this one'), 'game-install-failed', 'cs', 'Install failed. Please try again.'],
      [() => null, 'game-run-failed', 'quake', 'The game could not be started.'],
    ];
    for (const [give, event, id, want] of steps) {
      await give();
      await emit(page, event, id);
      assert.equal(await status(id), want, `${event} for ${id}`);
    }
    assert.equal(await card(page, 'doom').locator('.card-status').getAttribute('title'), steps[3][3], 'the whole text on hover');
    await card(page, 'doom').locator('.card-title').click();
    assert.equal(await page.locator('.modal-status.is-error').innerText(), steps[3][3], 'and in the details');
    await page.context().close();
  });

  test('a runtime that is not running is said in place of the empty library, then above the games, until it is ready', async () => {
    const page = await openPage(browser, server.url, { config: { store: { 'game-directory': '/games', 'ui-settings': { filter: 'all' } } } });
    await waitForCall(page, 'request_games');
    const reason = "cannot read the peers' shared identity in /opt/identity: /opt/identity/key.pem: Permission denied";
    await emit(page, 'games-list-updated', { games: catalogue().map((g) => ({ ...g, installed: false, downloaded: false, peer_count: 0 })) });
    await emit(page, 'peer-runtime-failed', ['PeerRuntimeStart', reason]);
    const texts = () => Promise.all([page.locator('.empty-state-title').innerText(), page.locator('.empty-state-hint').innerText()]);
    assert.deepEqual(await texts(), ['Peer networking could not start', reason]);
    assert.equal(await page.locator('.notice').count(), 0, 'said once');

    // A runtime that ran and stopped, with games on screen: a notice above them.
    await emit(page, 'peer-local-ready', ['0123', '10.0.0.1:4433']);
    await emit(page, 'games-list-updated', { games: catalogue(), active_operations: [] });
    await emit(page, 'peer-runtime-failed', ['QuicServer', 'bind failed']);
    const notice = page.locator('.notice[data-notice="peer-runtime"]');
    assert.equal(await notice.innerText(), 'Peer networking stopped: QuicServer: bind failed');
    await page.getByRole('button', { name: 'Dismiss message about Peer networking stopped' }).click();
    assert.equal(await notice.count(), 0);
    await emit(page, 'peer-runtime-failed', ['QuicServer', 'bind failed again']);
    assert.equal(await notice.innerText(), 'Peer networking stopped: QuicServer: bind failed again', 'a new failure shows again');
    await emit(page, 'peer-local-ready', ['0123', '10.0.0.1:4433']);
    assert.equal(await notice.count(), 0, 'ready again');
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });

  test('settings that cannot be read or saved are named with the reason, and the session goes on', async () => {
    const why = 'store file /d/launcher-settings.json is broken (x) and cannot be moved aside: Is a directory';
    const page = await openPage(browser, server.url, { config: { storeError: why, dialogAnswer: '/games' } });
    await waitForCall(page, 'request_games');
    const notice = page.locator('.notice[data-notice="settings"]');
    await notice.waitFor();
    assert.equal(await notice.innerText(), `Settings cannot be saved: ${why}`);
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await waitForCall(page, 'update_game_directory');
    await emit(page, 'games-list-updated', { games: catalogue(), active_operations: [] });
    await card(page, 'quake').waitFor();
    assert.equal(await notice.innerText(), `Settings cannot be saved: ${why}`, 'it stays while nothing can be saved');
    await page.context().close();
  });

  test('backend events become statuses, messages and rescans', async () => {
    const page = await launcher();
    const rescans = async () => (await calls(page, 'game_directory_exists')).length;
    const before = await rescans();
    await card(page, 'warcraft').locator('.act-btn').click();
    await card(page, 'warcraft').locator('.act-btn', { hasText: 'Checking peers…' }).waitFor();
    await emit(page, 'game-no-peers', 'warcraft');
    await card(page, 'warcraft').locator('.card-status.is-error', { hasText: 'No peers currently have this game.' }).waitFor();
    assert.equal(await card(page, 'warcraft').locator('.act-btn').innerText(), 'Download');
    assert.equal(await rescans(), before);

    await emit(page, 'game-download-failed', 'cs');
    await card(page, 'cs').locator('.card-status', { hasText: 'Download failed. Please try again.' }).waitFor();
    await waitForCall(page, 'game_directory_exists', before + 1);
    await emit(page, 'game-install-finished', 'nothing');
    await waitForCall(page, 'game_directory_exists', before + 2);

    await emit(page, 'games-list-updated', { games: catalogue(), active_operations: [] });
    assert.equal(await card(page, 'warcraft').locator('.card-status').innerText(), 'No peers currently have this game.');
    await emit(page, 'peer-count-updated', 1);
    assert.equal(await page.locator('.brand-peers').getAttribute('title'), '1 peer online');
    await emit(page, 'peer-count-updated', 0);
    assert.equal(await page.locator('.brand-peers').count(), 0);
    await page.context().close();
  });
  test('the empty state says why there are no cards', async () => {
    const page = await openPage(browser, server.url, { config: { store: { 'game-directory': '/games' } } });
    await waitForCall(page, 'request_games');
    const noPeers = 'There are no games in this folder and no peers have been found yet.';
    const peersIdle = 'There are no games in this folder and no peer is sharing one right now.';
    const steps = [
      { title: 'Scanning for games', hint: 'Looking for game bundles in your selected directory…' },
      { event: ['games-list-updated', []], title: 'No games yet', hint: noPeers },
      { event: ['peer-count-updated', 2], title: 'No games yet', hint: peersIdle },
      { event: ['games-list-updated', [backendGame('ghost', { peer_count: 0 })]], title: 'No games yet', hint: peersIdle },
      { event: ['peer-count-updated', 0], title: 'No games yet', hint: noPeers },
      { event: ['games-list-updated', [backendGame('ghost')]], query: 'zzz', title: 'Nothing matches',
        hint: 'No games match the current filter or search query.', count: 'Showing 0 of 1 games' },
    ];
    for (const { event, query = '', title, hint, count = 'Showing 0 of 0 games' } of steps) {
      if (event) await emit(page, ...event);
      await page.getByRole('textbox', { name: 'Search games' }).fill(query);
      const seen = [page.locator('.empty-state-title'), page.locator('.empty-state-hint'), page.locator('.results-count')];
      assert.deepEqual(await Promise.all(seen.map((l) => l.innerText())), [title, hint, count], JSON.stringify(event));
    }
    await page.context().close();
  });

  test('a failure stays in a notice while its game has no card, until dismissed or acted on', async () => {
    const page = await launcher();
    const notices = () => page.locator('.notice').evaluateAll((ns) => ns.map((n) => [n.dataset.gameId, n.innerText]));
    const failed = 'Download failed. Please try again.';
    await emit(page, 'game-download-failed', 'cs');
    assert.equal(await card(page, 'cs').locator('.card-status.is-error').innerText(), failed);
    assert.deepEqual(await notices(), [], 'the card shows it');
    const withoutPeers = catalogue().map((g) => (g.id === 'cs' ? { ...g, peer_count: 0 } : g));
    await emit(page, 'games-list-updated', { games: withoutPeers, active_operations: [] });
    assert.equal(await card(page, 'cs').count(), 0);
    assert.deepEqual(await notices(), [['cs', `Counter-Strike 1.6: ${failed}`]]);
    await emit(page, 'games-list-updated', { games: catalogue().filter((g) => g.id !== 'cs'), active_operations: [] });
    assert.deepEqual(await notices(), [['cs', `Counter-Strike 1.6: ${failed}`]], 'it outlives the game');
    await page.getByRole('button', { name: 'Dismiss message about Counter-Strike 1.6' }).click();
    assert.deepEqual(await notices(), []);

    await card(page, 'warcraft').locator('.act-btn').click();
    await card(page, 'warcraft').locator('.act-btn', { hasText: 'Checking peers…' }).waitFor();
    await emit(page, 'game-no-peers', 'warcraft');
    const tab = (key) => page.locator(`.seg-btn[data-key="${key}"]`).click();
    await tab('installed');
    await page.locator('.notice[data-game-id="warcraft"]').waitFor();
    assert.deepEqual(await notices(), [['warcraft', 'Warcraft III: No peers currently have this game.']]);
    assert.deepEqual(await axeFindings(page), []);
    await tab('all');
    assert.deepEqual(await notices(), []);
    await card(page, 'warcraft').locator('.act-btn').click();
    await card(page, 'warcraft').locator('.act-btn', { hasText: 'Checking peers…' }).waitFor();
    await tab('installed');
    assert.deepEqual(await notices(), [], 'a new try clears it');
    await page.context().close();
  });

  test('a large library keeps only the rows near the view in the page; a scroll, a Tab or a sort finds the rest', async () => {
    const page = await launcher();
    const games = Array.from({ length: 500 }, (_, i) =>
      backendGame(`g${String(i).padStart(3, '0')}`, { name: `Game ${String(i).padStart(3, '0')}`, size: i + 1 }),
    );
    await emit(page, 'games-list-updated', { games, active_operations: [] });
    await card(page, 'g000').waitFor();
    const inPage = () => page.locator('.card').evaluateAll((cs) => cs.map((c) => c.dataset.gameId));
    const first = await inPage();
    assert.ok(first.length > 0 && first.length < 200, `${first.length} cards in the page`);
    assert.deepEqual(first, games.slice(0, first.length).map((g) => g.id), 'the first rows in order');
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 500 of 500 games');

    // The grid keeps its full height, so the scroll bar tells the truth and the last card can be reached.
    await page.locator('.grid-wrap').evaluate((w) => (w.scrollTop = w.scrollHeight));
    await card(page, 'g499').waitFor();
    assert.ok(await card(page, 'g499').isVisible());
    await page.locator('.grid-wrap').evaluate((w) => (w.scrollTop = 0));
    await card(page, 'g000').waitFor();

    // Tab from the last card in the page brings the next one in before focus leaves the grid.
    const last = first.at(-1);
    await card(page, last).locator('.card-title').focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => document.activeElement?.closest('.card')?.dataset.gameId);
    assert.ok(focused !== undefined && focused > last, `focus on ${focused} after ${last}`);

    await page.locator('.sort-btn').click();
    await page.getByRole('menuitemradio', { name: 'Size (largest)' }).click();
    await page.locator('.grid-wrap').evaluate((w) => (w.scrollTop = 0));
    await card(page, 'g499').waitFor();
    assert.deepEqual((await inPage()).slice(0, 3), ['g499', 'g498', 'g497']);
    await page.context().close();
  });

  test('each cover is asked for once, however often the grid renders while the answer is out', async () => {
    const page = await openPage(browser, server.url, {
      config: { store: { 'game-directory': '/games', 'ui-settings': { filter: 'all' } }, thumbnails: { quake: PIXEL } },
    });
    await waitForCall(page, 'request_games');
    await page.evaluate(() => window.__standIn.hold('get_game_thumbnail'));
    await emit(page, 'games-list-updated', { games: catalogue(), active_operations: OPS });
    for (let i = 1; i <= 3; i++) await emit(page, 'game-download-progress', { ...PROGRESS, downloaded_bytes: i * 1048576 });
    await card(page, 'quake').locator('.card-title').click();
    const perGame = async () => {
      const asked = (await calls(page, 'get_game_thumbnail')).map((c) => c.args.gameId);
      return Object.fromEntries([...new Set(asked)].map((id) => [id, asked.filter((x) => x === id).length]));
    };
    const once = { doom: 1, quake: 1, ut: 1, cs: 1, aoe: 1, warcraft: 1 };
    assert.deepEqual(await perGame(), once);
    await page.evaluate(() => window.__standIn.release('get_game_thumbnail'));
    await page.locator('.modal .cover-image').waitFor();
    await emit(page, 'game-download-progress', PROGRESS);
    assert.deepEqual(await perGame(), once);
    await page.context().close();
  });
});

describe('download progress', () => {
  test('the compact form in the card and the large form with cancel in the dialog', async () => {
    const page = await launcher();
    const compact = card(page, 'cs').locator('.dl');
    assert.equal(await compact.getAttribute('class'), 'dl dl-md dl-full');
    assert.equal(await compact.getAttribute('role'), 'progressbar');
    assert.equal(await compact.getAttribute('aria-valuenow'), '44');
    assert.equal(await compact.getAttribute('aria-label'), 'Downloading Counter-Strike 1.6');
    assert.equal(await compact.getAttribute('title'), '44% · 12.3 MB/s · 49 s left');
    assert.equal(await compact.evaluate((e) => e.style.getPropertyValue('--download-progress')), '44%');
    assert.equal(await compact.locator('.dl-pct').textContent(), '44%');
    assert.equal(await compact.locator('.dl-speed').textContent(), '12 MB/s');
    assert.equal(await compact.locator('.dl-cancel').count(), 0);

    await card(page, 'cs').click({ position: { x: 20, y: 20 } });
    const large = page.locator('.modal .dl');
    assert.equal(await large.getAttribute('class'), 'dl dl-lg');
    assert.equal(await large.getAttribute('title'), null);
    const bar = page.locator('.modal').getByRole('progressbar', { name: 'Downloading Counter-Strike 1.6' });
    assert.equal(await bar.getAttribute('aria-valuenow'), '44');
    assert.equal(await large.locator('.dl-bytes').innerText(), '450 MB / 1 GB');
    assert.equal(await large.locator('.dl-speed').innerText(), '12.3 MB/s');
    assert.equal(await large.locator('.dl-peers').getAttribute('title'), 'Downloading from 2 peers on the LAN');
    assert.equal(await large.locator('.dl-eta').innerText(), '49 s left');
    assert.equal(await large.locator('.dl-lg-pct').innerText(), '44%');

    await emit(page, 'game-download-progress', { ...PROGRESS, downloaded_bytes: GIB, active_peer_count: 1 });
    assert.equal(await bar.getAttribute('aria-valuenow'), '99');
    assert.equal(await large.locator('.dl-peers').getAttribute('title'), 'Downloading from 1 peer on the LAN');
    await emit(page, 'game-download-progress', { ...PROGRESS, bytes_per_second: 0, active_peer_count: 0 });
    assert.equal(await large.locator('.dl-peers').count(), 0);
    assert.equal(await large.locator('.dl-eta').innerText(), '— left');
    await page.context().close();
  });

  test('a download without a report yet shows 0 % of the game size', async () => {
    const page = await launcher();
    await emit(page, 'games-list-updated', { games: catalogue(), active_operations: [{ id: 'warcraft', operation: 'Downloading' }] });
    assert.equal(await card(page, 'warcraft').locator('.dl-md-row').textContent(), '0%0 MB/s');
    await card(page, 'warcraft').click({ position: { x: 20, y: 20 } });
    const large = page.locator('.modal .dl');
    assert.equal(await large.locator('.dl-bytes').innerText(), '0 MB / 3 GB');
    assert.equal(await large.locator('.dl-speed').innerText(), '0.0 MB/s');
    assert.equal(await large.locator('.dl-eta').innerText(), '— left');
    assert.equal(await large.locator('.dl-lg-pct').innerText(), '0%');
    await page.context().close();
  });
});

describe('top bar', () => {
  test('search shortcuts, clearing and the empty result', async () => {
    const page = await launcher();
    const search = page.getByRole('textbox', { name: 'Search games' });
    const clear = page.locator('.search-clear');
    assert.equal(await clear.getAttribute('class'), 'search-clear is-hidden');
    assert.ok(await clear.isDisabled());
    assert.equal(await clear.getAttribute('aria-hidden'), 'true');

    await card(page, 'quake').locator('.card-title').focus();
    await page.keyboard.press('/');
    assert.ok(await search.evaluate((e) => e === document.activeElement));
    assert.equal(await search.inputValue(), '');
    await page.keyboard.type('a/b');
    assert.equal(await search.inputValue(), 'a/b', '"/" is typed inside the field');
    assert.equal(await page.locator('.empty-state-title').innerText(), 'Nothing matches');
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 0 of 6 games');
    assert.deepEqual(await page.locator('.seg-count').allInnerTexts(), ['6', '5', '3'], 'the search leaves the counts');
    await page.keyboard.press('Enter');
    assert.ok(await search.evaluate((e) => e !== document.activeElement));
    assert.equal(await search.inputValue(), 'a/b');

    await page.keyboard.press('Control+Shift+F');
    await page.keyboard.press('Control+Alt+F');
    assert.ok(await search.evaluate((e) => e !== document.activeElement));
    await page.keyboard.press('Control+f');
    assert.ok(await search.evaluate((e) => e === document.activeElement));
    await page.keyboard.press('Escape');
    assert.equal(await search.inputValue(), '');
    assert.ok(await search.evaluate((e) => e !== document.activeElement));

    await search.fill('  SHOOT  ');
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 3 of 6 games');
    await clear.click();
    assert.equal(await search.inputValue(), '');
    assert.ok(await search.evaluate((e) => e === document.activeElement));
    await page.locator('.seg-btn[data-key="installed"]').click();
    await page.locator('.seg-btn[data-key="all"]').click();
    await page.locator('.sort-btn').click();
    await page.getByRole('menuitemradio', { name: 'Size (largest)' }).click();
    await card(page, 'quake').waitFor();
    assert.equal((await calls(page, 'get_game_thumbnail')).filter((c) => c.args.gameId === 'quake').length, 1);
    await page.context().close();
  });

  test('filter tabs, the sort menu and the overflow menu report their choices', async () => {
    const page = await launcher();
    const saved = async () => (await lastCall(page, 'plugin:store|set'))?.args;
    await page.locator('.seg-btn[data-key="installed"]').click();
    assert.deepEqual((await saved()).value.filter, 'installed');
    assert.equal(Object.keys((await saved()).value).length, 8);
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 3 of 6 games');
    const thumb = await page.locator('.seg-thumb').evaluate((e) => [e.style.left, e.style.width]);
    const tab = await page.locator('.seg-btn.is-active').evaluate((e) => [`${Math.round(e.offsetLeft)}px`, `${Math.round(e.offsetWidth)}px`]);
    assert.deepEqual(thumb, tab);

    await page.locator('.sort-btn').click();
    assert.deepEqual(await page.locator('.sort-menu button').allInnerTexts(), ['Name (A–Z)', 'Size (largest)', 'Size (smallest)', 'Status']);
    assert.equal(await page.locator('.sort-menu .sort-check svg').count(), 1);
    await page.getByRole('menuitemradio', { name: 'Size (largest)' }).click();
    assert.equal((await saved()).value.sort, 'sizeDesc');
    assert.equal(await page.locator('.sort-menu').count(), 0);
    assert.equal(await page.locator('.sort-btn strong').innerText(), 'Size (largest)');
    assert.deepEqual(await page.locator('.card').evaluateAll((cs) => cs.map((c) => c.dataset.gameId)), ['doom', 'quake', 'aoe']);

    await page.locator('.sort-btn').click();
    await page.locator('.kebab-btn').click();
    assert.equal(await page.locator('.sort-menu').count(), 0, 'a press on the other menu closes this one');
    assert.deepEqual(await page.locator('.kebab-menu > *').evaluateAll((es) => es.map((e) => e.className || e.textContent)), [
      'Settings', 'Refresh library', 'kebab-sep', 'Unpack logs']);
    await page.mouse.click(700, 700);
    assert.equal(await page.locator('.kebab-menu').count(), 0);
    await page.context().close();
  });
  test('the filter indicator follows its tab when the counts change its width or place', async () => {
    const page = await launcher({ settings: { filter: 'installed' } });
    const placed = () =>
      page.evaluate(() => {
        const thumb = document.querySelector('.seg-thumb');
        const tab = document.querySelector('.seg-btn.is-active');
        return [thumb.style.left, thumb.style.width, `${Math.round(tab.offsetLeft)}px`, `${Math.round(tab.offsetWidth)}px`];
      });
    const [left, width] = await placed();
    const more = Array.from({ length: 10 }, (_, i) => backendGame(`extra${i}`, { installed: true }));
    await emit(page, 'games-list-updated', { games: [...catalogue(), ...more], active_operations: OPS });
    assert.deepEqual(await page.locator('.seg-count').allInnerTexts(), ['16', '15', '13']);
    const now = await placed();
    assert.notDeepEqual(now.slice(2), [left, width], 'the tab moved');
    assert.deepEqual(now.slice(0, 2), now.slice(2));
    await page.context().close();
  });

  test('the search and the filter tabs stay usable at every width down to 320 px', async () => {
    const page = await launcher();
    await emit(page, 'peer-count-updated', 12);
    const search = page.getByRole('textbox', { name: 'Search games' });
    const tabs = page.locator('.seg-btn');
    for (const width of [1526, 1100, 1000, 900, 800, 640, 480, 360, 320]) {
      await page.setViewportSize({ width, height: 800 });
      const box = await search.boundingBox();
      assert.ok(box.width >= 150 && box.x >= 0 && box.x + box.width <= width, `${width} px: ${JSON.stringify(box)}`);
      const cut = await tabs.evaluateAll((bs, w) => bs.filter((b) => b.getBoundingClientRect().right > w).map((b) => b.innerText), width);
      assert.deepEqual(cut, [], `${width} px: tabs past the window's edge`);
      await page.waitForFunction(() => {
        const thumb = document.querySelector('.seg-thumb');
        const tab = document.querySelector('.seg-btn.is-active');
        return thumb.style.left === `${Math.round(tab.offsetLeft)}px` && thumb.style.width === `${Math.round(tab.offsetWidth)}px`;
      });
      await search.click();
      assert.ok(await search.evaluate((e) => e === document.activeElement), `${width} px: a click focuses it`);
      await page.keyboard.type('counter');
      assert.equal(await search.inputValue(), 'counter');
      assert.ok(await search.evaluate((e) => e.scrollWidth <= e.clientWidth), `${width} px: the text is in view`);
      assert.equal(await page.locator('.results-count').innerText(), 'Showing 1 of 6 games');
      await page.keyboard.press('Escape');
    }
    await page.context().close();
  });
});

describe('dialogs', () => {
  test('details: facts, closing by scrim, Escape and the close button; confirmation above it', async () => {
    const page = await launcher();
    await card(page, 'quake').locator('.card-title').focus();
    await page.keyboard.press('Enter');
    const modal = page.locator('.modal');
    await modal.waitFor();
    assert.deepEqual(await modal.locator('.modal-tag').allInnerTexts(), ['SHOOTER', 'ID SOFTWARE', '1996']);
    assert.deepEqual(await modal.locator('.meta-value').allInnerTexts(), ['1.0 GB', '1–8', '2024.01.31', 'Installed']);
    assert.equal(await modal.locator('.modal-desc').innerText(), 'Fighthorrors.');
    assert.equal(await modal.locator('.modal-state .state-chip').innerText(), 'Installed');
    assert.deepEqual(await modal.locator('.modal-actions button').allInnerTexts(), ['Play', 'Start Server', 'Uninstall', 'View Files']);

    await modal.locator('.modal-meta').click();
    assert.equal(await modal.count(), 1, 'a click inside the dialog keeps it');
    await page.mouse.click(10, 1100);
    assert.equal(await modal.count(), 0, 'a click on the scrim closes it');

    await card(page, 'ut').locator('.card-title').focus();
    await page.keyboard.press(' ');
    await modal.waitFor();
    assert.equal(await modal.locator('.modal-state .state-chip').innerText(), 'Local');
    await modal.getByRole('button', { name: 'Remove files' }).click();
    await page.locator('.confirm-modal').waitFor();
    await page.mouse.click(10, 1100);
    assert.equal(await page.locator('.confirm-modal').count(), 0, 'the confirmation\'s scrim closes only it');
    assert.equal(await page.locator('.modal').count(), 1);
    await modal.getByRole('button', { name: 'Remove files' }).click();
    await page.locator('.confirm-modal').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('.modal').count(), 1);
    await modal.getByRole('button', { name: 'Remove files' }).click();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.modal').count(), 0, 'one Escape closes both dialogs');
    assert.deepEqual(await calls(page, 'remove_downloaded_game'), []);

    await card(page, 'warcraft').click({ position: { x: 20, y: 20 } });
    assert.equal(await modal.locator('.modal-state .state-chip').innerText(), 'Not downloaded');
    assert.deepEqual(await modal.locator('.modal-actions button').allInnerTexts(), ['Download']);
    await emit(page, 'games-list-updated', { games: catalogue().filter((g) => g.id !== 'warcraft'), active_operations: [] });
    assert.equal(await modal.count(), 0, 'the dialog goes with its game');
    await emit(page, 'games-list-updated', { games: catalogue(), active_operations: [] });
    await modal.waitFor();
    await page.context().close();
  });

  test('details: the side actions each state offers', async () => {
    const page = await launcher();
    const cases = [
      { id: 'ut', op: null, actions: ['Remove files', 'View Files'] },
      { id: 'ut', op: 'Installing', actions: ['View Files'] },
      { id: 'ut', op: 'Downloading', actions: ['View Files'] },
      { id: 'ut', op: 'RemovingDownload', actions: ['View Files'] },
      { id: 'warcraft', op: null, actions: [] },
      { id: 'warcraft', op: 'Downloading', actions: ['View Files'] },
    ];
    for (const { id, op, actions } of cases) {
      await emit(page, 'games-list-updated', { games: catalogue(), active_operations: op ? [{ id, operation: op }] : [] });
      await card(page, id).click({ position: { x: 20, y: 20 } });
      assert.deepEqual(await page.locator('.modal .ghost-btn').allInnerTexts(), actions, `${id} ${op}`);
      await page.keyboard.press('Escape');
    }
    await page.context().close();
  });

  test('settings: every choice is applied and saved at once', async () => {
    const page = await launcher({ config: { dialogAnswer: '/srv/other' } });
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Settings' }).click();
    const dialog = page.locator('.settings-modal');
    await dialog.waitFor();
    assert.match(await dialog.locator('.settings-build-nr').innerText(), /^Build-Nr: \d{13}$/);
    assert.deepEqual(await dialog.locator('.settings-row-label').allInnerTexts(), [
      'Username', 'Language', 'Accent color', 'Background', 'Game folder', 'Grid density', 'Cover aspect']);
    const saved = async () => (await lastCall(page, 'plugin:store|set')).args.value;

    const name = dialog.getByRole('textbox', { name: 'Username' });
    await name.fill('');
    assert.equal((await saved()).username, '');
    await name.pressSequentially('Bo');
    assert.equal((await saved()).username, 'Bo');
    await name.fill('x'.repeat(30));
    assert.equal(await name.inputValue(), 'x'.repeat(24));

    await dialog.getByRole('button', { name: 'Deutsch' }).click();
    assert.equal((await saved()).language, 'de');
    await dialog.getByRole('button', { name: 'Red' }).click();
    assert.equal((await saved()).accent, '#ef4444');
    assert.equal(await page.locator('.launcher').evaluate((e) => e.style.getPropertyValue('--accent')), '#ef4444');
    assert.equal(await dialog.locator('.swatch.is-active').getAttribute('title'), 'Red');
    assert.equal(await dialog.locator('.swatch.is-active .swatch-check').count(), 1);
    assert.equal(await dialog.locator('.settings-done').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(239, 68, 68)');
    await dialog.getByRole('button', { name: 'Flat' }).click();
    await dialog.getByRole('button', { name: 'Compact' }).click();
    assert.equal(await page.locator('.launcher').getAttribute('class'), 'launcher bg-flat density-compact');
    await dialog.getByRole('button', { name: 'Banner' }).click();
    assert.equal(await card(page, 'quake').locator('.card-cover-wrap').getAttribute('data-aspect'), 'banner');

    const field = dialog.locator('.folder-field');
    assert.equal(await field.getAttribute('class'), 'folder-field is-set');
    assert.equal(await field.locator('.folder-field-path').getAttribute('title'), '/games');
    await field.getByRole('button', { name: 'Change game folder' }).click();
    await waitForCall(page, 'update_game_directory', 2);
    assert.equal(await field.locator('bdi').innerText(), '/srv/other');

    await dialog.getByRole('button', { name: 'Done' }).click();
    assert.equal(await page.locator('.settings-modal').count(), 0);
    await card(page, 'quake').locator('.act-btn').click();
    assert.deepEqual((await waitForCall(page, 'run_game'))[0].args, { id: 'quake', language: 'de', username: 'x'.repeat(24) });
    await page.context().close();
  });

  test('stored settings are normalised on reading and written whole at the first change', async () => {
    const page = await launcher({ settings: { sort: 'size', username: '  Ann  ', accent: '#123456', junk: 1 } });
    assert.equal(await page.locator('.sort-btn strong').innerText(), 'Size (largest)');
    assert.deepEqual(await calls(page, 'plugin:store|set').then((c) => c.filter((x) => x.args.key === 'ui-settings')), []);
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Settings' }).click();
    assert.equal(await page.locator('.swatch.is-active').count(), 0);
    assert.equal(await page.getByRole('textbox', { name: 'Username' }).inputValue(), 'Ann');
    await page.getByRole('button', { name: 'Large', exact: true }).click();
    assert.deepEqual((await lastCall(page, 'plugin:store|set')).args.value, {
      accent: '#123456', bg: 'gradient', density: 'large', aspect: 'square', sort: 'sizeDesc', filter: 'local',
      username: 'Ann', language: 'en' });
    await page.context().close();
  });

  test('a German web view defaults to "de"; the folder field shows an unset folder', async () => {
    const page = await openPage(browser, server.url, { locale: 'de-CH' });
    await waitForCall(page, 'request_games');
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Settings' }).click();
    assert.equal(await page.locator('.srad-btn.is-active').first().innerText(), 'Deutsch');
    const field = page.locator('.folder-field');
    assert.equal(await field.getAttribute('class'), 'folder-field is-unset');
    assert.equal(await field.locator('.folder-field-path').getAttribute('title'), 'No folder selected');
    assert.equal(await field.locator('.folder-field-empty').innerText(), 'Not set');
    assert.equal(await field.getByRole('button', { name: 'Choose game folder' }).innerText(), 'Choose…');
    await page.locator('.folder-field-btn').click();
    await waitForCall(page, 'plugin:dialog|open');
    assert.deepEqual(await calls(page, 'game_directory_exists'), [], 'a cancelled chooser changes nothing');
    await page.context().close();
  });
});

describe('keyboard', () => {
  /** The focused control as "<dialog class>|<name>": the dialog part is empty outside a dialog. */
  const focused = (page) =>
    page.evaluate(() => {
      const e = document.activeElement;
      const name = e.getAttribute('aria-label') || e.textContent.trim() || e.tagName;
      return `${e.closest('.modal')?.className ?? ''}|${name}`;
    });
  /** Where focus lands on each of `n` presses of `key`. */
  const walk = async (page, key, n) => {
    const seen = [];
    for (let i = 0; i < n; i++) {
      await page.keyboard.press(key);
      seen.push(await focused(page));
    }
    return seen;
  };

  test('a dialog takes focus, keeps Tab and the search keys, and gives focus back when it closes', async () => {
    const page = await launcher();
    await card(page, 'quake').locator('.card-title').focus();
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'modal|Close');
    const ring = ['modal|Play', 'modal|Start Server', 'modal|Uninstall', 'modal|View Files', 'modal|Close'];
    assert.deepEqual(await walk(page, 'Tab', 5), ring);
    assert.deepEqual(await walk(page, 'Shift+Tab', 2), ['modal|View Files', 'modal|Uninstall']);
    await page.keyboard.press('/');
    await page.keyboard.press('Control+f');
    await page.keyboard.type('zz');
    assert.equal(await focused(page), 'modal|Uninstall', 'the search behind the dialog stays unfocused');
    assert.equal(await page.getByRole('textbox', { name: 'Search games' }).inputValue(), '');
    assert.equal(await page.locator('.results-count').innerText(), 'Showing 6 of 6 games');
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), '|Quake');

    await card(page, 'ut').click({ position: { x: 20, y: 20 } });
    await page.locator('.modal').getByRole('button', { name: 'Remove files' }).click();
    assert.equal(await focused(page), 'modal confirm-modal|Close');
    assert.deepEqual(await walk(page, 'Tab', 3), ['modal confirm-modal|Cancel', 'modal confirm-modal|Remove files', 'modal confirm-modal|Close']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'modal|Remove files', 'the confirmation gives focus back to its opener');
    assert.deepEqual(await walk(page, 'Tab', 1), ['modal|View Files']);
    await page.locator('.modal').getByRole('button', { name: 'Remove files' }).click();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.modal').count(), 0);
    assert.equal(await focused(page), '|Unreal Tournament 2004', 'a card opened by the mouse gets focus back');

    await page.locator('.kebab-btn').focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.locator('.settings-modal').waitFor();
    assert.equal(await focused(page), 'modal settings-modal|Close');
    assert.deepEqual(await walk(page, 'Shift+Tab', 2), ['modal settings-modal|Done', 'modal settings-modal|Banner']);
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), '|More');
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });

  test('menus: arrows, Home and End move, Escape and Tab close, a choice returns focus to the button', async () => {
    const page = await launcher();
    const menuOpen = () => page.locator('[role="menu"]').count();
    await page.locator('.sort-btn').focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), '|Status', 'the checked choice takes focus');
    assert.deepEqual(await walk(page, 'ArrowDown', 4), ['|Name (A–Z)', '|Size (largest)', '|Size (smallest)', '|Status']);
    assert.deepEqual(await walk(page, 'ArrowUp', 1), ['|Size (smallest)']);
    assert.deepEqual(await walk(page, 'Home', 1), ['|Name (A–Z)']);
    assert.deepEqual(await walk(page, 'End', 1), ['|Status']);
    await page.keyboard.press('Escape');
    assert.equal(await menuOpen(), 0);
    assert.equal(await focused(page), '|Sort: Status');
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal((await lastCall(page, 'plugin:store|set')).args.value.sort, 'az');
    assert.equal(await menuOpen(), 0);
    assert.equal(await focused(page), '|Sort: Name (A–Z)');

    await page.locator('.kebab-btn').focus();
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(page), '|Unpack logs');
    assert.deepEqual(await walk(page, 'ArrowDown', 2), ['|Settings', '|Refresh library'], 'the separator is skipped');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await menuOpen(), 0);
    assert.equal(await focused(page), '|Sort: Name (A–Z)');
    await page.context().close();
  });
});

describe('look', () => {
  test('density, cover aspect and accent reach the computed style', async () => {
    const page = await launcher({ settings: { filter: 'all', density: 'compact', aspect: 'box', accent: '#22c55e' } });
    const grid = page.locator('.grid');
    const style = (loc, prop) => loc.evaluate((e, p) => getComputedStyle(e).getPropertyValue(p).trim(), prop);
    assert.equal(await style(grid, 'column-gap'), '12px');
    assert.equal(await style(page.locator('.launcher'), '--accent'), '#22c55e');
    assert.equal(await style(card(page, 'ut').locator('.act-btn'), 'background-color'), 'rgb(34, 197, 94)');
    const ratio = async (id) => card(page, id).locator('.card-cover-wrap').evaluate((e) => e.offsetHeight / e.offsetWidth);
    assert.ok(Math.abs((await ratio('quake')) - 1.5) < 0.02, 'box covers are 2:3');
    const firstWidth = await card(page, 'quake').evaluate((e) => e.offsetWidth);
    assert.ok(firstWidth >= 148 && firstWidth < 200, `compact cards are narrow: ${firstWidth}`);
    assert.equal(await style(card(page, 'quake').locator('.card-title'), 'font-size'), '12.5px');

    await page.evaluate(() => document.querySelector('.launcher').classList.replace('density-compact', 'density-huge'));
    assert.equal(await style(grid, 'column-gap'), '16px', 'without a density class the grid takes the normal look');
    await page.evaluate(() => document.querySelector('.launcher').classList.replace('density-huge', 'density-large'));
    assert.equal(await style(grid, 'column-gap'), '20px');
    assert.equal(await style(card(page, 'quake').locator('.card-title'), 'font-size'), '15px');
    await page.evaluate(() => document.querySelectorAll('.card-cover-wrap').forEach((e) => (e.dataset.aspect = 'banner')));
    assert.ok(Math.abs((await ratio('quake')) - 9 / 16) < 0.02, 'banner covers are 16:9');
    await page.context().close();
  });

  test('a long name wraps in the details title, the banner crops the thumbnail without stretching it, meta lines end in an ellipsis', async () => {
    // A 480x640 portrait thumbnail: green, with a red square in its middle.
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="480" height="640"><rect width="480" height="640" fill="#0f0"/><rect x="160" y="240" width="160" height="160" fill="#f00"/></svg>`;
    const page = await launcher({ config: { thumbnails: { quake: `data:image/svg+xml,${encodeURIComponent(svg)}` } } });
    const long = (g) => (g.id === 'quake' ? { ...g, name: 'Q'.repeat(150), genre: 'Real-time strategy and tactics' } : g);
    await emit(page, 'games-list-updated', { games: catalogue().map(long), active_operations: [] });
    const meta = await card(page, 'quake').locator('.card-meta').evaluate((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).display, getComputedStyle(e).textOverflow]);
    assert.deepEqual(meta, [true, 'block', 'ellipsis']);

    await card(page, 'quake').locator('.card-title').click();
    const title = await page.locator('.modal-title').evaluate((e) => [e.scrollWidth <= e.clientWidth, e.getBoundingClientRect().right <= e.closest('.modal').getBoundingClientRect().right]);
    assert.deepEqual(title, [true, true]);

    await page.waitForFunction(() => document.querySelector('.modal .cover-image')?.complete);
    await page.addStyleTag({ content: '.modal-hero > :not(.cover), .modal .cover > :not(.cover-image), .modal-close { visibility: hidden }' });
    const shot = await page.locator('.modal-hero').screenshot({ animations: 'disabled' });
    // The box of the pure red pixels of the shot: [left, top, right, bottom].
    const red = await page.evaluate(async (b64) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const g = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
      g.drawImage(bitmap, 0, 0);
      const d = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const box = [Infinity, Infinity, -1, -1];
      for (let i = 0; i < d.length; i += 4) {
        if (d[i] < 200 || d[i + 1] + d[i + 2] > 60) continue;
        const x = (i / 4) % bitmap.width, y = Math.floor(i / 4 / bitmap.width);
        box[0] = Math.min(box[0], x), box[1] = Math.min(box[1], y), box[2] = Math.max(box[2], x), box[3] = Math.max(box[3], y);
      }
      return box;
    }, shot.toString('base64'));
    assert.ok(red[2] >= 0, 'the middle of the picture shows');
    const aspect = (red[2] - red[0] + 1) / (red[3] - red[1] + 1);
    assert.ok(Math.abs(aspect - 1) < 0.03, `the picture keeps its shape: ${aspect}`);
    await page.context().close();
  });

  test('screenshots: wide, details, settings, and a 1100 px window with the narrow top bar', async () => {
    const page = await launcher({ reducedMotion: 'reduce' });
    await emit(page, 'peer-count-updated', 3);
    await card(page, 'warcraft').locator('.act-btn').click();
    await emit(page, 'game-no-peers', 'warcraft');
    await page.screenshot({ path: join(SHOTS, 'launcher-1526x1120.png'), animations: 'disabled' });
    await card(page, 'cs').click({ position: { x: 20, y: 20 } });
    await page.screenshot({ path: join(SHOTS, 'details-downloading.png'), animations: 'disabled' });
    await page.keyboard.press('Escape');
    await card(page, 'quake').locator('.card-title').click();
    await page.screenshot({ path: join(SHOTS, 'details-installed.png'), animations: 'disabled' });
    await page.keyboard.press('Escape');
    await card(page, 'ut').locator('.card-title').click();
    await page.locator('.modal').getByRole('button', { name: 'Remove files' }).click();
    await page.screenshot({ path: join(SHOTS, 'remove-confirm.png'), animations: 'disabled' });
    assert.equal(await page.locator('.confirm-modal').evaluate((e) => e.offsetWidth), 420);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Settings' }).click();
    assert.equal(await page.locator('.settings-modal').evaluate((e) => e.offsetWidth), 640);
    await page.screenshot({ path: join(SHOTS, 'settings.png'), animations: 'disabled' });
    await page.keyboard.press('Escape');

    await page.setViewportSize({ width: 1100, height: 900 });
    const bar = await page.locator('.topbar').evaluate((e) => [
      getComputedStyle(e).display,
      new Set([...e.children].map((c) => Math.round(c.getBoundingClientRect().top + c.offsetHeight / 2))).size,
    ]);
    assert.deepEqual(bar, ['flex', 1], 'a 1100 px window shows the top bar as one row');
    await page.screenshot({ path: join(SHOTS, 'launcher-1100.png'), animations: 'disabled' });
    await page.setViewportSize({ width: 800, height: 900 });
    await card(page, 'cs').click({ position: { x: 20, y: 20 } });
    assert.ok((await page.locator('.modal').evaluate((e) => e.offsetWidth)) <= 800 - 64);
    await page.context().close();
  });

  test('accessibility: every control is named; axe finds nothing serious', async () => {
    const page = await launcher();
    const unnamed = await page.locator('button').evaluateAll((bs) =>
      bs.filter((b) => !(b.getAttribute('aria-label') || b.textContent.trim() || b.title)).map((b) => b.outerHTML));
    assert.deepEqual(unnamed, []);
    assert.deepEqual(await axeFindings(page), []);
    await card(page, 'cs').click({ position: { x: 20, y: 20 } });
    assert.deepEqual(await axeFindings(page), []);
    await page.keyboard.press('Escape');
    await card(page, 'ut').locator('.card-title').click();
    await page.locator('.modal').getByRole('button', { name: 'Remove files' }).click();
    assert.deepEqual(await axeFindings(page), []);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'More' }).click();
    assert.deepEqual(await axeFindings(page), []);
    await page.getByRole('menuitem', { name: 'Settings' }).click();
    assert.deepEqual(await axeFindings(page), []);
    await page.context().close();

    const empty = await openPage(browser, server.url, {});
    await waitForCall(empty, 'request_games');
    assert.deepEqual(await axeFindings(empty), []);
    await empty.context().close();
  });
});

describe('unpack logs', () => {
  const T = Date.UTC(2026, 4, 23, 8, 0, 0);
  const entry = (archive, over = {}) => ({
    archive,
    destination: 'C:\\games\\x\\local',
    status_code: 0,
    stdout: 'Extracting file.pak\nAll OK\n',
    stderr: '',
    started_at_ms: T - 5000,
    finished_at_ms: T,
    success: true,
    ...over,
  });
  const log = [
    entry('C:\\games\\quake\\pak0.rar'),
    entry('/games/doom/doom.rar', { finished_at_ms: T + 1000, success: false, status_code: 3, stderr: 'CRC Error in doom.wad\n', stdout: '\n  \n' }),
    entry('C:\\games\\cs\\', { finished_at_ms: T + 1000, stdout: 'terrors ahead' }),
    entry('/games/ut/ut.rar', { finished_at_ms: 0, started_at_ms: T + 500, status_code: null, success: false, stdout: '' }),
  ];
  const names = (page) => page.locator('.unpack-log-list-name').allInnerTexts();

  test('lists entries newest first, filters them, and navigates by keys', async () => {
    const page = await openPage(browser, server.url, {
      path: '/?view=unpack-logs',
      config: { unpackLogs: log },
      viewport: { width: 900, height: 700 },
    });
    await page.locator('.unpack-log-list-item').first().waitFor();
    assert.equal(await page.locator('.unpack-log-list-stats').innerText(), 'showing 4 of 4');
    assert.deepEqual(await names(page), ['C:\\games\\cs\\', 'doom.rar', 'ut.rar', 'pak0.rar']);
    assert.deepEqual(await page.locator('.unpack-log-list-badge').allInnerTexts(), ['OK', 'FAIL', 'FAIL', 'OK']);
    assert.equal(await page.locator('.unpack-log-list-time').nth(2).innerText(), '--:--:--');
    assert.equal(await page.locator('.unpack-log-list-item.active .unpack-log-list-name').innerText(), 'C:\\games\\cs\\');
    assert.equal(await page.locator('.unpack-log-detail-pos').innerText(), '1 / 4');
    assert.ok(await page.getByRole('button', { name: '← Prev' }).isDisabled());

    await page.keyboard.press('ArrowUp');
    assert.equal(await page.locator('.unpack-log-detail-pos').innerText(), '1 / 4');
    await page.keyboard.press('j');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('.unpack-log-detail-pos').innerText(), '3 / 4');
    assert.equal(await page.locator('.unpack-log-meta').innerText(), '[unknown time] FAILED status=none');
    assert.equal(await page.locator('.unpack-log-empty-stream').innerText(), '(stdout empty)');
    await page.keyboard.press('ArrowDown');
    assert.ok(await page.getByRole('button', { name: 'Next →' }).isDisabled());
    await page.keyboard.press('k');
    await page.keyboard.press('k');
    assert.equal(await page.locator('.unpack-log-detail-pos').innerText(), '2 / 4');
    assert.match(await page.locator('.unpack-log-meta').innerText(), /^\[.+\] FAILED status=3$/);
    assert.equal(await page.locator('.unpack-log-stream.stderr').innerText(), 'CRC Error in doom.wad');
    assert.deepEqual(await page.locator('.unpack-log-path').allInnerTexts(), ['archive: /games/doom/doom.rar', 'dest: C:\\games\\x\\local']);

    const filter = page.getByRole('textbox', { name: 'Filter lines by regex' });
    await filter.fill('error');
    assert.deepEqual(await names(page), ['C:\\games\\cs\\', 'doom.rar']);
    assert.deepEqual(await page.locator('.unpack-log-list-matches').allInnerTexts(), ['1', '1']);
    assert.equal(await page.locator('.unpack-log-detail-pos').innerText(), '2 / 2 · 1 matching lines');
    assert.equal(await page.locator('.unpack-log-empty-stream').innerText(), '(stdout: no matching lines)');
    await filter.press('ArrowUp');
    await filter.press('ArrowDown');
    assert.equal(await page.locator('.unpack-log-detail-pos').innerText(), '2 / 2 · 1 matching lines', 'keys in the field stay there');

    await page.getByLabel('Errors only').check();
    assert.deepEqual(await names(page), ['doom.rar']);
    await filter.fill('(');
    assert.equal(await filter.getAttribute('class'), 'unpack-log-regex invalid');
    assert.match(await page.locator('.unpack-log-regex-error').innerText(), /^regex error: .+/);
    assert.equal(await filter.getAttribute('title'), (await page.locator('.unpack-log-regex-error').innerText()).slice(13));
    assert.deepEqual(await names(page), ['doom.rar', 'ut.rar']);
    assert.equal(await page.locator('.unpack-log-list-matches').count(), 0);
    assert.equal(await filter.evaluate((e) => getComputedStyle(e).borderColor), 'rgb(255, 102, 102)');
    await filter.fill('');
    await page.getByLabel('Errors only').uncheck();
    assert.equal(await page.locator('.unpack-log-list-item.active .unpack-log-list-name').innerText(), 'doom.rar');
    assert.deepEqual(
      await page.locator('.unpack-log-list-item.active').evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).borderColor]),
      ['rgb(20, 34, 77)', 'rgb(72, 102, 185)'],
    );
    await page.screenshot({ path: join(SHOTS, 'unpack-logs-900x700.png'), animations: 'disabled' });
    assert.deepEqual(await axeFindings(page), []);
    await page.context().close();
  });

  test('loads once, then reloads on every update; empty and filtered-out states', async () => {
    const page = await openPage(browser, server.url, { path: '/?view=unpack-logs', viewport: { width: 900, height: 700 } });
    await page.waitForFunction(() => window.__standIn.listenerCount('unpack-logs-updated') === 1);
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'get_unpack_logs' || c === 'plugin:event|listen');
    assert.deepEqual(order, ['get_unpack_logs', 'plugin:event|listen']);
    assert.equal(await page.locator('.unpack-log-list-stats').innerText(), 'showing 0 of 0');
    assert.equal(await page.locator('.unpack-log-list .unpack-log-empty').innerText(), 'No unpack logs recorded yet.');
    assert.equal(await page.locator('.unpack-log-detail .unpack-log-empty').innerText(), 'Nothing to show.');

    await page.evaluate((l) => window.__standIn.answer('get_unpack_logs', l), [log[0], log[2]]);
    await emit(page, 'unpack-logs-updated', null);
    await page.locator('.unpack-log-list-item').nth(1).waitFor();
    await page.getByLabel('Errors only').check();
    assert.equal(await page.locator('.unpack-log-list-stats').innerText(), 'showing 0 of 2');
    assert.equal(await page.locator('.unpack-log-list .unpack-log-empty').innerText(), 'No logs match the current filters.');
    await page.getByLabel('Errors only').uncheck();
    await page.evaluate((l) => window.__standIn.answer('get_unpack_logs', l), log);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.unpack-log-list-item').nth(3).waitFor();
    await page.context().close();
  });

  test('the menu opens the window once, then brings it forward; its code loads on demand', async () => {
    const page = await launcher();
    const chunks = [];
    page.on('request', (r) => /webviewWindow-.*\.js$/.test(r.url()) && chunks.push(r.url()));
    const open = async () => {
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Unpack logs' }).click();
    };
    assert.equal(await page.evaluate(() => performance.getEntriesByType('resource').some((e) => /webviewWindow-/.test(e.name))), false);
    await open();
    const created = await waitForCall(page, 'plugin:webview|create_webview_window');
    assert.deepEqual(created[0].args, {
      options: { url: '/?view=unpack-logs', title: 'Unpack Logs', width: 900, height: 700, resizable: true, label: 'unpack-logs' },
    });
    assert.equal(chunks.length, 1);
    await open();
    assert.deepEqual((await waitForCall(page, 'plugin:window|set_focus'))[0].args, { label: 'unpack-logs' });
    assert.equal((await calls(page, 'plugin:webview|create_webview_window')).length, 1);
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });
});
