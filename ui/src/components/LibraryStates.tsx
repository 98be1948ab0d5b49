// The results line above the grid and the states that take the grid's place.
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
