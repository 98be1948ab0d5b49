// The progress of a downloading game: compact in a card, large with a cancel control in the details dialog.
import { downloadFigures, formatSpeed, formatSpeedRounded, formatTimeLeft, formatTransferSize } from '../games/format';
import type { UiGame } from '../games/types';
import { Icons } from './Icons';

export interface DownloadProgressBarProps {
  game: UiGame;
  size?: 'md' | 'lg';
  full?: boolean;
  onCancel?: (game: UiGame) => void;
}

export function DownloadProgressBar({ game, size = 'md', full = false, onCancel }: DownloadProgressBarProps) {
  const f = downloadFigures(game);
  const large = size === 'lg';
  const classes = ['dl', large ? 'dl-lg' : 'dl-md', full && 'dl-full'].filter(Boolean).join(' ');
  const speed = formatSpeed(f.speed);
  const left = `${formatTimeLeft(f.eta)} left`;
  const peerWord = f.activePeerCount === 1 ? 'peer' : 'peers';
  const progressbar = {
    role: 'progressbar',
    'aria-label': `Downloading ${game.name}`,
    'aria-valuemin': 0,
    'aria-valuemax': 100,
    'aria-valuenow': f.pct,
  } as const;
  // A progress bar's content is presentational, so the cancel button must not lie inside it: with a cancel
  // control the percentage carries the role instead of the whole box.
  const roleOnBox = !(large && onCancel);
  return (
    <div
      class={classes}
      {...(roleOnBox ? progressbar : {})}
      title={large ? undefined : `${f.pct}% · ${speed} · ${left}`}
      style={{ '--download-progress': `${f.pct}%` }}
    >
      <div class="dl-fill" aria-hidden="true" />
      {large ? (
        <div class="dl-lg-grid">
          <div class="dl-lg-primary">
            <span class="dl-pulse" aria-hidden="true" />
            <span class="dl-label">Downloading</span>
          </div>
          <div class="dl-lg-secondary">
            <span class="dl-bytes">
              <b>{formatTransferSize(f.downloaded)}</b>
              <span class="dl-of"> / {formatTransferSize(f.total)}</span>
            </span>
            <span class="dl-sep">·</span>
            <span class="dl-speed">{speed}</span>
            {f.activePeerCount > 0 && (
              <>
                <span class="dl-sep dl-sep-peers">·</span>
                <span class="dl-peers" title={`Downloading from ${f.activePeerCount} ${peerWord} on the LAN`}>
                  <Icons.users />
                  {f.activePeerCount}
                </span>
              </>
            )}
            <span class="dl-sep dl-sep-eta">·</span>
            <span class="dl-eta">{left}</span>
          </div>
          <div class="dl-lg-pct" {...(roleOnBox ? {} : progressbar)}>
            {f.pct}
            <span class="dl-pct-sym">%</span>
          </div>
          {onCancel && (
            <button
              type="button"
              class="dl-cancel"
              aria-label={`Cancel download of ${game.name}`}
              onClick={(e) => {
                e.stopPropagation();
                onCancel(game);
              }}
            >
              <Icons.close />
            </button>
          )}
        </div>
      ) : (
        <div class="dl-md-row">
          <span class="dl-pct">
            <span class="dl-pulse" aria-hidden="true" />
            {f.pct}
            <span class="dl-pct-sym">%</span>
          </span>
          <span class="dl-speed">{formatSpeedRounded(f.speed)}</span>
        </div>
      )}
    </div>
  );
}
