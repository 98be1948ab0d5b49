// The main window's screen: holds the state hooks and the few flags of its own, and wires them to the views.
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { GameDetailsModal, RemoveFilesConfirm } from './components/GameDetailsModal';
import { GameGrid } from './components/GameGrid';
import {
  CatalogueErrorState,
  EmptyState,
  FailureNotices,
  NoFolderState,
  NoGamesState,
  ResultsBar,
  RuntimeErrorState,
} from './components/LibraryStates';
import type { Notice } from './components/LibraryStates';
import { SettingsModal } from './components/SettingsModal';
import { TopBar } from './components/TopBar';
import type { KebabItem } from './components/TopBar';
import type { FilterKey, SortKey } from './games/library';
import { hasUpdate } from './games/status';
import type { UiGame } from './games/types';
import { useGameActions } from './hooks/useGameActions';
import { useGameDirectory } from './hooks/useGameDirectory';
import { useLibraryView } from './hooks/useLibraryView';
import { useGames } from './hooks/useGames';
import type { RuntimeFailure } from './hooks/useGames';
import { useThumbnails } from './hooks/useThumbnails';
import { useUiSettings } from './hooks/useUiSettings';
import { openUnpackLogsWindow } from './openUnpackLogsWindow';
import { openDialog } from './shell/dialog';

const NO_GAMES: UiGame[] = [];
const RUNTIME_NOTICE = 'peer-runtime';
const SETTINGS_NOTICE = 'settings';

/** What the screen says of a runtime that is not running: a start that failed, or a part that stopped it. */
function runtimeText(f: RuntimeFailure): { title: string; reason: string } {
  return f.component === 'PeerRuntimeStart'
    ? { title: 'Peer networking could not start', reason: f.reason }
    : { title: 'Peer networking stopped', reason: `${f.component}: ${f.reason}` };
}

/** A function of stable identity that always runs the latest render's `fn`. */
function useLatest<A extends unknown[]>(fn: (...args: A) => void): (...args: A) => void {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...args: A) => ref.current(...args), []);
}

export function LauncherApp() {
  const { settings, set, storeError } = useUiSettings();
  const directory = useGameDirectory();
  const { gameDir, hasGameDirectory, missingDir, catalogueError, setGameDir, rescan } = directory;
  const gamesState = useGames(rescan);
  const actions = useGameActions(gamesState, settings);
  const thumbnails = useThumbnails();
  const { games, totalPeerCount, listed, failures, runtimeFailure, dismissFailure } = gamesState;
  // The launcher's own failures, each hidden once dismissed until another takes its place.
  const settingsError = storeError ?? directory.storeError;
  const [dismissed, setDismissed] = useState<ReadonlyMap<string, unknown>>(new Map());
  const dismiss = useCallback(
    (key: string) => {
      if (key === RUNTIME_NOTICE) setDismissed((m) => new Map(m).set(key, runtimeFailure));
      else if (key === SETTINGS_NOTICE) setDismissed((m) => new Map(m).set(key, settingsError));
      else dismissFailure(key);
    },
    [runtimeFailure, settingsError, dismissFailure],
  );

  const [detailsGameId, setDetailsGameId] = useState<string | null>(null);
  const [removeGameId, setRemoveGameId] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [query, setQuery] = useState('');

  const libraryGames = hasGameDirectory ? games : NO_GAMES;
  const { counts, visible } = useLibraryView(libraryGames, settings.filter, settings.sort, query);
  const detailsGame = detailsGameId === null ? undefined : games.find((g) => g.id === detailsGameId);
  const removeGame = removeGameId === null ? undefined : games.find((g) => g.id === removeGameId);

  const pickGameDirectory = useCallback(() => {
    openDialog({ multiple: false, directory: true }).then(
      (path) => typeof path === 'string' && path !== '' && setGameDir(path),
      () => undefined,
    );
  }, [setGameDir]);

  const kebabItems = useMemo<KebabItem[]>(
    () => [
      { kind: 'item', label: 'Settings', onClick: () => setSettingsOpen(true) },
      { kind: 'item', label: 'Refresh library', onClick: () => rescan() },
      { kind: 'separator' },
      { kind: 'item', label: 'Unpack logs', onClick: () => void openUnpackLogsWindow() },
    ],
    [rescan],
  );

  const onPrimary = useLatest((game: UiGame) => {
    if (game.installed && hasUpdate(game)) void actions.update(game.id);
    else if (game.installed) void actions.play(game.id);
    else void actions.install(game.id);
  });
  const onOpen = useCallback((game: UiGame) => setDetailsGameId(game.id), []);
  const onCancelDownload = useLatest((game: UiGame) => void actions.cancelDownload(game.id));
  const setFilter = useCallback((key: FilterKey) => set('filter', key), [set]);
  const setSort = useCallback((key: SortKey) => set('sort', key), [set]);

  const notices: Notice[] = [];
  if (settingsError !== null && dismissed.get(SETTINGS_NOTICE) !== settingsError)
    notices.push({ key: SETTINGS_NOTICE, title: 'Settings cannot be saved', message: settingsError });
  let library;
  if (!hasGameDirectory) {
    library = <NoFolderState missingDir={missingDir} onChooseDirectory={pickGameDirectory} />;
  } else {
    const grid = visible.length > 0 && (
      <GameGrid
        games={visible}
        aspect={settings.aspect}
        getThumbnail={thumbnails.get}
        launching={actions.launching}
        onOpen={onOpen}
        onPrimary={onPrimary}
        onCancelDownload={onCancelDownload}
      />
    );
    let body = null;
    // A runtime that is not running leaves the folder's games unknown: that is said instead of "No games yet".
    const runtimeInPlace = runtimeFailure !== null && counts.all === 0;
    if (visible.length > 0) body = null;
    else if (libraryGames.length === 0 && catalogueError !== null) body = <CatalogueErrorState reason={catalogueError} />;
    else if (runtimeInPlace) body = <RuntimeErrorState {...runtimeText(runtimeFailure)} />;
    else if (counts.all === 0) body = <NoGamesState listed={listed} peerCount={totalPeerCount} />;
    else body = <EmptyState title="Nothing matches" hint="No games match the current filter or search query." />;
    if (runtimeFailure !== null && !runtimeInPlace && dismissed.get(RUNTIME_NOTICE) !== runtimeFailure) {
      const { title, reason } = runtimeText(runtimeFailure);
      notices.push({ key: RUNTIME_NOTICE, title, message: reason });
    }
    if (failures.size > 0) {
      const onCards = new Set(visible.map((g) => g.id));
      for (const [id, f] of failures)
        if (!onCards.has(id)) notices.push({ key: id, gameId: id, title: f.name, message: f.message });
    }
    library = (
      <>
        <ResultsBar shown={visible.length} total={counts.all} />
        {grid}
        {body}
      </>
    );
  }

  return (
    <div
      class={`launcher bg-${settings.bg} density-${settings.density}`}
      style={{ '--accent': settings.accent }}
    >
      <TopBar
        peerCount={totalPeerCount}
        filter={settings.filter}
        setFilter={setFilter}
        counts={counts}
        query={query}
        setQuery={setQuery}
        sort={settings.sort}
        setSort={setSort}
        kebabItems={kebabItems}
      />
      <main class="grid-wrap">
        <FailureNotices notices={notices} onDismiss={dismiss} />
        {library}
      </main>
      {detailsGame && (
        <GameDetailsModal
          game={detailsGame}
          thumbnailUrl={thumbnails.get(detailsGame.id)}
          launching={actions.launching.has(detailsGame.id)}
          onClose={() => setDetailsGameId(null)}
          onPrimary={onPrimary}
          onUninstall={(g) => void actions.uninstall(g.id)}
          onRemoveDownload={(g) => setRemoveGameId(g.id)}
          onCancelDownload={onCancelDownload}
          onStartServer={(g) => void actions.startServer(g.id)}
          onViewFiles={(g) => void actions.viewFiles(g.id)}
        />
      )}
      {removeGame && (
        <RemoveFilesConfirm
          game={removeGame}
          onCancel={() => setRemoveGameId(null)}
          onConfirm={(g) => {
            void actions.removeDownload(g.id);
            setRemoveGameId(null);
            setDetailsGameId((d) => (d === g.id ? null : d));
          }}
        />
      )}
      {settingsOpen && (
        <SettingsModal
          settings={settings}
          gameDir={gameDir}
          hasGameDirectory={hasGameDirectory}
          onPickDirectory={pickGameDirectory}
          onChange={set}
          onClose={() => setSettingsOpen(false)}
        />
      )}
    </div>
  );
}
