// The details dialog of one game with all its actions, and the confirmation before downloaded files go.
import { formatPlayers, formatSize, formatVersion } from '../games/format';
import { isBusy, statusText } from '../games/status';
import type { UiGame } from '../games/types';
import { ActionButton, CoverArt, StateChip } from './GameGrid';
import { Icons } from './Icons';
import { ModalFrame } from './Modal';

/** Genre, publisher and release year, each only when it is not empty. */
export function detailTags(game: UiGame): string[] {
  return [game.genre, game.publisher, game.release_year].filter((t): t is string => typeof t === 'string' && t !== '');
}

export function CloseButton({ onClick, extra }: { onClick: () => void; extra?: string }) {
  return (
    <button type="button" class={extra ? `modal-close ${extra}` : 'modal-close'} aria-label="Close" onClick={() => onClick()}>
      <Icons.close />
    </button>
  );
}

export interface GameDetailsModalProps {
  game: UiGame;
  thumbnailUrl: string | null;
  /** The game's Play is under way. */
  launching: boolean;
  onClose: () => void;
  onPrimary: (game: UiGame) => void;
  onUninstall: (game: UiGame) => void;
  onRemoveDownload: (game: UiGame) => void;
  onCancelDownload: (game: UiGame) => void;
  onStartServer: (game: UiGame) => void;
  onViewFiles: (game: UiGame) => void;
}

export function GameDetailsModal(p: GameDetailsModalProps) {
  const { game } = p;
  const tags = detailTags(game);
  const description = (game.description ?? '').split('<br>').join('');
  const version = formatVersion(game.local_version !== null ? game.local_version : game.ovk_game_version);
  const status = game.install_status;
  const showFiles = game.downloaded || game.installed || status === 'Downloading' || status === 'Installing';
  return (
    <ModalFrame onClose={p.onClose} label={game.name}>
      <CloseButton onClick={p.onClose} />
      <div class="modal-hero">
        <CoverArt game={game} aspect="banner" thumbnailUrl={p.thumbnailUrl} hideTitle />
        <div class="modal-hero-fade" />
        <div class="modal-hero-text">
          {tags.length > 0 && (
            <div class="modal-tags">
              {tags.map((t, i) => (
                <span key={i} class="modal-tag">
                  {t}
                </span>
              ))}
            </div>
          )}
          <h2 class="modal-title">{game.name}</h2>
        </div>
        <div class="modal-state">
          <StateChip game={game} showNone />
        </div>
      </div>
      <div class="modal-body">
        <div class="modal-meta">
          <div class="meta-cell">
            <div class="meta-label">Size</div>
            <div class="meta-value">{formatSize(game.size)}</div>
          </div>
          <div class="meta-cell">
            <div class="meta-label">Players</div>
            <div class="meta-value">
              <Icons.users /> {formatPlayers(game.max_players)}
            </div>
          </div>
          <div class="meta-cell">
            <div class="meta-label">Version</div>
            <div class="meta-value meta-mono">{version}</div>
          </div>
          <div class="meta-cell">
            <div class="meta-label">Status</div>
            <div class="meta-value">{statusText(game)}</div>
          </div>
        </div>
        {description !== '' && <p class="modal-desc">{description}</p>}
        {game.status_message && (
          <p class={game.status_level === 'error' ? 'modal-status is-error' : 'modal-status'}>{game.status_message}</p>
        )}
        <div class="modal-actions">
          <ActionButton
            game={game}
            size="lg"
            launching={p.launching}
            onClick={() => p.onPrimary(game)}
            onCancelDownload={p.onCancelDownload}
          />
          {game.installed && game.can_host_server === true && (
            <button type="button" class="act-btn act-lg act-server" onClick={() => p.onStartServer(game)}>
              <Icons.server />
              <span class="act-label">Start Server</span>
            </button>
          )}
          {game.installed && (
            <button type="button" class="ghost-btn ghost-danger" onClick={() => p.onUninstall(game)}>
              <Icons.trash />
              Uninstall
            </button>
          )}
          {game.downloaded && !game.installed && !isBusy(status) && (
            <button type="button" class="ghost-btn ghost-danger" onClick={() => p.onRemoveDownload(game)}>
              <Icons.trash />
              Remove files
            </button>
          )}
          {showFiles && (
            <>
              <div class="modal-actions-spacer" />
              <button type="button" class="ghost-btn" onClick={() => p.onViewFiles(game)}>
                <Icons.folder />
                View Files
              </button>
            </>
          )}
        </div>
      </div>
    </ModalFrame>
  );
}

export function RemoveFilesConfirm({ game, onCancel, onConfirm }: { game: UiGame; onCancel: () => void; onConfirm: (game: UiGame) => void }) {
  return (
    <ModalFrame onClose={onCancel} className="confirm-modal" label="Remove downloaded files?">
      <CloseButton onClick={onCancel} />
      <div class="confirm-icon">
        <Icons.trash />
      </div>
      <h2>Remove downloaded files?</h2>
      <p>
        This removes {game.name} ({formatSize(game.size)}) from this computer. Re-downloading can take a long time.
      </p>
      <div class="confirm-actions">
        <button type="button" class="ghost-btn" onClick={() => onCancel()}>
          Cancel
        </button>
        <button type="button" class="ghost-btn ghost-danger" onClick={() => onConfirm(game)}>
          <Icons.trash />
          Remove files
        </button>
      </div>
    </ModalFrame>
  );
}
