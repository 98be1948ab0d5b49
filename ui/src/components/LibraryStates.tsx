// The results line above the grid and the two states that take the grid's place.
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

export function NoFolderState({ onChooseDirectory }: { onChooseDirectory: () => void }) {
  return (
    <div class="empty-state">
      <div class="empty-state-icon">
        <Icons.folder />
      </div>
      <h2 class="empty-state-title">Please select a game folder</h2>
      <button type="button" class="ghost-btn" onClick={() => onChooseDirectory()}>
        <Icons.folder />
        Choose folder
      </button>
    </div>
  );
}
