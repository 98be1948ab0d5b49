// The results line above the grid, the failures not shown on a card, and the states that take the grid's place.
import { Icons } from './Icons';

export function ResultsBar({ shown, total }: { shown: number; total: number }) {
  return (
    <div class="results-bar">
      <span class="results-count">
        Showing <b>{shown}</b> of {total} games
      </span>
    </div>
  );
}

export function EmptyState({ title, hint }: { title: string; hint: string }) {
  return (
    <div class="empty-state">
      <div class="empty-state-icon">
        <Icons.games />
      </div>
      <h2 class="empty-state-title">{title}</h2>
      <p class="empty-state-hint">{hint}</p>
    </div>
  );
}

/** What keeps the library from showing, and why in the backend's words; `kind` is its class. */
function ErrorState({ kind, title, reason }: { kind: string; title: string; reason: string }) {
  return (
    <div class={`empty-state ${kind}`} role="alert">
      <div class="empty-state-icon">
        <Icons.games />
      </div>
      <h2 class="empty-state-title">{title}</h2>
      <p class="empty-state-hint empty-state-detail">{reason}</p>
    </div>
  );
}

/** The game catalogue could not be read. */
export function CatalogueErrorState({ reason }: { reason: string }) {
  return <ErrorState kind="catalogue-error" title="The game catalogue could not be read" reason={reason} />;
}

/** The peer runtime is not running, so the folder's games and the peers' are not known: in place of a library
    that would look empty. */
export function RuntimeErrorState({ title, reason }: { title: string; reason: string }) {
  return <ErrorState kind="runtime-error" title={title} reason={reason} />;
}

/** No folder to show; `missingDir` names a folder that was set but is not there. */
export function NoFolderState({
  missingDir,
  onChooseDirectory,
}: {
  missingDir: string | null;
  onChooseDirectory: () => void;
}) {
  return (
    <div class="empty-state">
      <div class="empty-state-icon">
        <Icons.folder />
      </div>
      <h2 class="empty-state-title">Please select a game folder</h2>
      {missingDir !== null && (
        <p class="empty-state-hint empty-state-detail missing-folder">Game folder not found: {missingDir}</p>
      )}
      <button type="button" class="ghost-btn" onClick={() => onChooseDirectory()}>
        <Icons.folder />
        Choose folder
      </button>
    </div>
  );
}

/** One lasting message above the results: a game's failure (`gameId` set) or the launcher's own. */
export interface Notice {
  key: string;
  gameId?: string;
  /** What it is about: the game's name, or the launcher's part. */
  title: string;
  message: string;
}

/** Failures of games that have no card on screen, and the launcher's own; each stays until the user dismisses
    it. The region is always present, empty when there is nothing to say, so that assistive technology
    announces what arrives in it. */
export function FailureNotices({ notices, onDismiss }: { notices: readonly Notice[]; onDismiss: (key: string) => void }) {
  return (
    <div class="notices" role="status">
      {notices.map((n) => (
        <div key={n.key} class="notice is-error" data-game-id={n.gameId} data-notice={n.gameId === undefined ? n.key : undefined}>
          <span class="notice-text">
            <b>{n.title}</b>: {n.message}
          </span>
          <button
            type="button"
            class="notice-dismiss"
            aria-label={`Dismiss message about ${n.title}`}
            onClick={() => onDismiss(n.key)}
          >
            <Icons.close />
          </button>
        </div>
      ))}
    </div>
  );
}

/** The folder has no game to show under any filter: still scanning, or nothing there and nobody sharing. */
export function NoGamesState({ listed, peerCount }: { listed: boolean; peerCount: number }) {
  if (!listed)
    return <EmptyState title="Scanning for games" hint="Looking for game bundles in your selected directory…" />;
  const hint =
    peerCount === 0
      ? 'There are no games in this folder and no peers have been found yet.'
      : 'There are no games in this folder and no peer is sharing one right now.';
  return <EmptyState title="No games yet" hint={hint} />;
}
