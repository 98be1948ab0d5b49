// The grid of game cards, and the cover, state chip and primary button that the details dialog shows too.
import { useMemo, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { coverParams, coverTitleSize } from '../games/cover';
import { formatSize } from '../games/format';
import { primaryActionKind, primaryActionLabel, STATE_CHIP_LABELS, statusClass } from '../games/status';
import type { ActionKind } from '../games/status';
import type { UiGame } from '../games/types';
import { useGridWindow } from '../hooks/useGridWindow';
import { DownloadProgressBar } from './DownloadProgressBar';
import { Icons } from './Icons';
import type { IconName } from './Icons';
import { memo } from './memo';

const ACTION_ICONS: Partial<Record<ActionKind, IconName>> = {
  play: 'play',
  install: 'install',
  update: 'install',
  download: 'download',
};

export interface CoverArtProps {
  game: UiGame;
  aspect: string;
  thumbnailUrl?: string | null;
  hideTitle?: boolean;
}

export function CoverArt({ game, aspect, thumbnailUrl, hideTitle = false }: CoverArtProps) {
  const p = useMemo(() => coverParams(game.id), [game.id]);
  const hasPicture = typeof thumbnailUrl === 'string' && thumbnailUrl !== '';
  // Whether the picture is still being asked for, has come, or there is none: checks wait on it.
  const state = hasPicture ? 'picture' : thumbnailUrl === '' ? 'none' : 'pending';
  return (
    <div class="cover" data-cover={state}>
      {hasPicture ? (
        <img class="cover-image" src={thumbnailUrl} alt="" loading="lazy" />
      ) : (
        <>
          <div class="cover-base" style={{ background: `linear-gradient(${p.angle}deg, ${p.c1} 0%, ${p.c2} 100%)` }} />
          <div
            class="cover-blob"
            style={{ background: `radial-gradient(ellipse at ${p.blobX}% ${p.blobY}%, ${p.accent}38, transparent 55%)` }}
          />
        </>
      )}
      <div class="cover-grain" />
      {!hideTitle && !hasPicture && (
        <div class="cover-titlewrap">
          <div
            class="cover-title"
            style={{
              fontSize: `${coverTitleSize(game.name, aspect)}px`,
              textShadow: `0 4px 16px ${p.c2}aa, 0 1px 0 rgba(0,0,0,.3)`,
            }}
          >
            {game.name}
          </div>
        </div>
      )}
      <div class="cover-vignette" />
    </div>
  );
}

export function StateChip({ game, showNone = false }: { game: UiGame; showNone?: boolean }) {
  const cls = statusClass(game);
  const text = STATE_CHIP_LABELS[cls];
  if (text === '' && !showNone) return null;
  return (
    <span class="state-chip" data-state={cls}>
      <span class="state-dot" />
      {text === '' ? 'Not downloaded' : text}
    </span>
  );
}

export interface ActionButtonProps {
  game: UiGame;
  size?: 'md' | 'lg';
  full?: boolean;
  /** The game's Play is under way: its Play button waits, disabled, as "Starting…". */
  launching?: boolean;
  onClick: () => void;
  onCancelDownload?: (game: UiGame) => void;
}

export function ActionButton({ game, size = 'md', full = false, launching = false, onClick, onCancelDownload }: ActionButtonProps) {
  const primary = primaryActionKind(game);
  if (game.install_status === 'Downloading') {
    return (
      <DownloadProgressBar game={game} size={size} full={full} onCancel={size === 'lg' ? onCancelDownload : undefined} />
    );
  }
  const starting = launching && primary === 'play';
  const kind = starting ? 'busy' : primary;
  const disabled = kind === 'busy' || kind === 'disabled';
  const classes = ['act-btn', `act-${kind}`, size === 'lg' && 'act-lg', full && 'act-full'].filter(Boolean).join(' ');
  const icon = ACTION_ICONS[kind];
  const Icon = icon ? Icons[icon] : null;
  return (
    <button
      type="button"
      class={classes}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        if (!disabled) onClick();
      }}
    >
      {Icon && <Icon />}
      <span class="act-label">{starting ? 'Starting…' : primaryActionLabel(game)}</span>
    </button>
  );
}

/** The non-empty pieces as spans, a middle dot before every piece but the first. */
export function metaLine(pieces: readonly (string | null | undefined)[]): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  for (const piece of pieces) {
    if (piece === null || piece === undefined || piece === '') continue;
    if (out.length > 0) out.push(<span class="card-dot">·</span>);
    out.push(<span>{piece}</span>);
  }
  return out;
}

interface GameCardProps {
  game: UiGame;
  aspect: string;
  thumbnailUrl: string | null;
  launching: boolean;
  onPrimary: (game: UiGame) => void;
  onCancelDownload: (game: UiGame) => void;
}

const CardContent = memo(function CardContent({ game, aspect, thumbnailUrl, launching, onPrimary, onCancelDownload }: GameCardProps) {
  const peers = game.peer_count;
  return (
    <>
      <div class="card-cover-wrap" data-aspect={aspect}>
        <CoverArt game={game} aspect={aspect} thumbnailUrl={thumbnailUrl} />
        <StateChip game={game} />
        {peers > 0 && (
          <span class="card-mp" title={`${peers} ${peers === 1 ? 'peer' : 'peers'} have this`}>
            <Icons.users />
            {peers}
          </span>
        )}
      </div>
      <div class="card-body">
        <button type="button" class="card-title" title={game.name}>
          {game.name}
        </button>
        <div class="card-meta">{metaLine([formatSize(game.size), game.genre])}</div>
        <div class={game.status_level === 'error' ? 'card-status is-error' : 'card-status'} title={game.status_message}>
          {game.status_message ?? ''}
        </div>
        <ActionButton
          game={game}
          size="md"
          full
          launching={launching}
          onClick={() => onPrimary(game)}
          onCancelDownload={onCancelDownload}
        />
      </div>
    </>
  );
});

// The card is a block holding two controls side by side rather than a button inside a button: its title is
// the open button, stretched over the whole card by the style, and the primary button lies above it.
const GameCard = memo(function GameCard(props: GameCardProps & { onOpen: (game: UiGame) => void }) {
  const { game, onOpen, ...content } = props;
  return (
    <div
      class="card"
      data-game-id={game.id}
      onClick={(e) => {
        // The title is the card's control: the dialog gives focus back to it.
        e.currentTarget.querySelector<HTMLElement>('.card-title')?.focus({ preventScroll: true });
        onOpen(game);
      }}
      onKeyDown={(e) => {
        if ((e.key === 'Enter' || e.key === ' ') && (e.target as Element).classList.contains('card-title')) {
          e.preventDefault();
          onOpen(game);
        }
      }}
    >
      <CardContent game={game} {...content} />
    </div>
  );
});

export interface GameGridProps {
  /** The games to show, in the grid's order. */
  games: readonly UiGame[];
  aspect: string;
  /** A cover's address, fetched when first asked for. */
  getThumbnail: (id: string) => string | null;
  /** The games whose Play is under way. */
  launching: ReadonlySet<string>;
  onOpen: (game: UiGame) => void;
  onPrimary: (game: UiGame) => void;
  onCancelDownload: (game: UiGame) => void;
}

// Only the rows near the view are in the page (the rest are padding), as memoised cards keyed by game: a search,
// a filter or a sort costs the cards on screen, and a progress report re-renders only the card it changed. The
// grid's whole height is also its least: WebKit lays the grid out once between taking the leaving cards out and
// putting the coming ones in, and a grid that shrank then would pull a view at its end up for good.
export function GameGrid(p: GameGridProps) {
  const ref = useRef<HTMLDivElement>(null);
  const win = useGridWindow(ref, p.games.length);
  return (
    <div
      class="grid"
      ref={ref}
      style={{ paddingTop: `${win.before}px`, paddingBottom: `${win.after}px`, minHeight: `${win.height}px` }}
    >
      {p.games.slice(win.first, win.last).map((g) => (
        <GameCard
          key={g.id}
          game={g}
          aspect={p.aspect}
          thumbnailUrl={p.getThumbnail(g.id)}
          launching={p.launching.has(g.id)}
          onOpen={p.onOpen}
          onPrimary={p.onPrimary}
          onCancelDownload={p.onCancelDownload}
        />
      ))}
    </div>
  );
}
