// The results line above the grid, the failures not shown on a card, and the states that take the grid's place.
import type { Failure } from '../hooks/useGames';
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

/** The game catalogue could not be read: why, in the backend's words. */
export function CatalogueErrorState({ reason }: { reason: string }) {
  return (
    <div class="empty-state catalogue-error" role="alert">
      <div class="empty-state-icon">
        <Icons.games />
      </div>
      <h2 class="empty-state-title">The game catalogue could not be read</h2>
      <p class="empty-state-hint empty-state-detail">{reason}</p>
    </div>
  );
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

/** Failures of games that have no card on screen; each stays until the user dismisses it. The region is always
    present, empty when there is nothing to say, so that assistive technology announces what arrives in it. */
export function FailureNotices({
  failures,
  onDismiss,
}: {
  failures: readonly [string, Failure][];
  onDismiss: (id: string) => void;
}) {
  return (
    <div class="notices" role="status">
      {failures.map(([id, f]) => (
        <div key={id} class="notice is-error" data-game-id={id}>
          <span class="notice-text">
            <b>{f.name}</b>: {f.message}
          </span>
          <button
            type="button"
            class="notice-dismiss"
            aria-label={`Dismiss message about ${f.name}`}
            onClick={() => onDismiss(id)}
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
