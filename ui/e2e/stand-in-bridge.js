// A stand-in for the shell's injected bridge (`window.__vessiq_ipc`), installed before the page's scripts.
// It answers the backend's 14 commands and the shell's store, dialog, window and event commands, records
// every call in order, and lets a test emit backend events. A test configures it through
// `window.__standInConfig` (set by an earlier init script) and drives it through `window.__standIn`.
(() => {
  const cfg = window.__standInConfig || {};
  const calls = [];
  const listeners = new Map();
  let nextListener = 1;
  const store = new Map(Object.entries(cfg.store || {}));
  const windows = [...(cfg.windows || ['main'])];
  const overrides = new Map();
  const held = new Map();
  let listenCount = 0;

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const reject = (text) => Promise.reject(new Error(text));

  const defaults = {
    request_games: () => null,
    install_game: () => true,
    update_game: () => true,
    run_game: () => null,
    start_server: () => true,
    uninstall_game: () => true,
    remove_downloaded_game: () => true,
    cancel_download: () => true,
    open_game_files: () => true,
    get_peer_count: () => 0,
    game_directory_exists: (a) => !(cfg.missingDirs || []).includes(a.path),
    update_game_directory: () => (cfg.catalogueError ? { catalogue_error: cfg.catalogueError } : null),
    get_game_thumbnail: (a) =>
      cfg.thumbnails && cfg.thumbnails[a.gameId] ? cfg.thumbnails[a.gameId] : reject('no picture for ' + a.gameId),
    get_unpack_logs: () => clone(cfg.unpackLogs || []),
    'plugin:store|load': () => (cfg.storeError ? reject(cfg.storeError) : 1),
    'plugin:store|get': (a) => (store.has(a.key) ? [clone(store.get(a.key)), true] : [null, false]),
    'plugin:store|set': (a) => {
      store.set(a.key, clone(a.value));
      return null;
    },
    'plugin:dialog|open': () => (cfg.dialogAnswer === undefined ? null : cfg.dialogAnswer),
    'plugin:window|get_all_windows': () => [...windows],
    'plugin:window|set_focus': (a) => (windows.includes(a.label) ? null : reject('window not found: ' + a.label)),
    'plugin:webview|create_webview_window': (a) => {
      const label = a.options.label;
      if (windows.includes(label)) return reject('a webview with label `' + label + '` already exists');
      windows.push(label);
      return null;
    },
    'plugin:event|listen': (a) => {
      listenCount++;
      return listenCount === cfg.failListenAt ? reject('listen refused') : a.handler;
    },
    'plugin:event|unlisten': () => null,
  };

  function invoke(cmd, args) {
    const a = clone(args === undefined ? {} : args);
    calls.push({ cmd, args: a });
    const answer = overrides.has(cmd) ? overrides.get(cmd) : defaults[cmd];
    if (!answer) return reject('command ' + cmd + ' not found');
    let result;
    try {
      result = Promise.resolve(typeof answer === 'function' ? answer(a) : answer);
    } catch (e) {
      result = Promise.reject(e);
    }
    const gate = held.get(cmd);
    return gate ? gate.promise.then(() => result) : result;
  }

  const bridge = {
    invoke,
    ready() {
      calls.push({ cmd: '(ready)', args: {} });
    },
    addListener(event, fn) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, fn);
      return id;
    },
    removeListener(event, id) {
      listeners.get(event)?.delete(id);
    },
    __emit(event, payload) {
      for (const [id, fn] of [...(listeners.get(event) || new Map())]) fn({ event, id, payload });
    },
  };
  Object.defineProperty(window, '__vessiq_ipc', { value: Object.freeze(bridge), writable: false, configurable: false });

  window.__standIn = {
    /** The backend commands it answers: the shell's own ("plugin:…") are left out. */
    backendCommands: Object.keys(defaults).filter((c) => !c.startsWith('plugin:')),
    calls,
    store,
    windows,
    /** Replaces a command's answer: a value, or a function of the arguments (throw or reject to fail). */
    answer(cmd, value) {
      overrides.set(cmd, value);
    },
    fail(cmd, text) {
      overrides.set(cmd, () => reject(text));
    },
    /** Holds the answers of `cmd` until `release(cmd)`. */
    hold(cmd) {
      let release;
      const promise = new Promise((r) => (release = r));
      held.set(cmd, { promise, release });
    },
    release(cmd) {
      held.get(cmd)?.release();
      held.delete(cmd);
    },
    emit(event, payload) {
      bridge.__emit(event, payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size || 0;
    },
  };
})();
