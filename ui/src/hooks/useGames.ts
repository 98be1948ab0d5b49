// The game list and the peer count, kept in step with the backend's events.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invokeCommand, listenEvent } from '../backend';
import type { EventName } from '../backend';
import type { UnlistenFn } from '../shell/core';
import { applyGamesList, applyProgress, markChecking as markCheckingIn, markGameError } from '../games/list';
import type { UiGame } from '../games/types';

/** A failure message the user has not dismissed, with the game's name kept for when the game is gone. */
export interface Failure {
  name: string;
  message: string;
}

/** Why the peer runtime is not running: the component that failed, or the start's own name, and the reason. */
export interface RuntimeFailure {
  component: string;
  reason: string;
}

export interface GamesState {
  games: UiGame[];
  totalPeerCount: number;
  /** Whether the backend has sent a game list yet. */
  listed: boolean;
  /** Unseen failures by game id, oldest first. */
  failures: ReadonlyMap<string, Failure>;
  /** The peer runtime's last failure, until it reports itself ready again. */
  runtimeFailure: RuntimeFailure | null;
  dismissFailure: (id: string) => void;
  /** Shows a failure on the game as a failed event does. */
  reportFailure: (id: string, message: string) => void;
  markChecking: (id: string) => void;
}

/** The reason a failed event gives, as "game-failure-reason" carries it just before that event. */
function reasonOf(payload: unknown): { key: string; reason: string } | null {
  const p = payload as { id?: unknown; event?: unknown; reason?: unknown } | null;
  if (typeof p?.id !== 'string' || typeof p.event !== 'string' || typeof p.reason !== 'string' || p.reason === '')
    return null;
  return { key: `${p.event}\n${p.id}`, reason: p.reason };
}

/** The pair of "peer-runtime-failed": [component, reason]. */
function runtimeFailureOf(payload: unknown): RuntimeFailure {
  const [component, reason] = Array.isArray(payload) ? payload : [];
  return { component: String(component ?? ''), reason: String(reason ?? '') };
}

/** Leaves out the failures whose game is listed without that message any more: a later action cleared it. */
function pruneFailures(failures: ReadonlyMap<string, Failure>, games: readonly UiGame[]): ReadonlyMap<string, Failure> {
  if (failures.size === 0) return failures;
  const byId = new Map(games.map((g) => [g.id, g]));
  const stale = [...failures].filter(([id, f]) => byId.has(id) && byId.get(id)?.status_message !== f.message);
  if (stale.length === 0) return failures;
  const out = new Map(failures);
  for (const [id] of stale) out.delete(id);
  return out;
}

export function useGames(rescan: () => void): GamesState {
  const [games, setGames] = useState<UiGame[]>([]);
  const [totalPeerCount, setTotalPeerCount] = useState(0);
  const [listed, setListed] = useState(false);
  const [failures, setFailures] = useState<ReadonlyMap<string, Failure>>(new Map());
  const [runtimeFailure, setRuntimeFailure] = useState<RuntimeFailure | null>(null);
  const latestGames = useRef(games);
  latestGames.current = games;
  const latestRescan = useRef(rescan);
  latestRescan.current = rescan;

  const flushProgress = useRef(() => {});
  const markChecking = useCallback((id: string) => {
    flushProgress.current();
    setGames((list) => markCheckingIn(list, id));
  }, []);
  const reportFailure = useCallback((id: string, message: string) => {
    flushProgress.current();
    const name = latestGames.current.find((g) => g.id === id)?.name ?? id;
    setGames((list) => markGameError(list, id, message));
    setFailures((m) => {
      const out = new Map(m);
      out.delete(id);
      return out.set(id, { name, message });
    });
  }, []);
  const dismissFailure = useCallback((id: string) => {
    setFailures((m) => {
      if (!m.has(id)) return m;
      const out = new Map(m);
      out.delete(id);
      return out;
    });
  }, []);
  // Worked out at render from the games of that render: an effect that pruned the state with the games it was
  // made with could run after a newer failure had come, and drop it.
  const unseen = useMemo(() => pruneFailures(failures, games), [failures, games]);

  useEffect(() => {
    // Progress reports come every 500 ms per download and change only figures: the latest report of each game
    // is applied at the next frame, all of them in one render. Every other change applies the waiting reports
    // first, so the order of events is kept.
    let pending = new Map<string, unknown>();
    let frame = 0;
    const applyPending = () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      frame = 0;
      if (pending.size === 0) return;
      const reports = [...pending.values()];
      pending = new Map();
      setGames((list) => reports.reduce<UiGame[]>((l, p) => applyProgress(l, p), list));
    };
    const progress = (p: unknown) => {
      const id = (p as { id?: unknown } | null)?.id;
      if (typeof id !== 'string') return;
      pending.set(id, p);
      if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), applyPending()));
    };
    // A failed event's reason comes just before it; without one the message stays the general one.
    const reasons = new Map<string, string>();
    const fail =
      (event: EventName, message: string, { prefix = '', rescanAfter = false } = {}) =>
      (payload: unknown) => {
        const id = String(payload);
        const key = `${event}\n${id}`;
        const reason = reasons.get(key);
        reasons.delete(key);
        reportFailure(id, reason === undefined || prefix === '' ? message : `${prefix}: ${reason}`);
        if (rescanAfter) latestRescan.current();
      };
    const handlers: [EventName, (payload: unknown) => void][] = [
      ['games-list-updated', (p) => (applyPending(), setListed(true), setGames((list) => applyGamesList(list, p)))],
      ['game-download-failed', fail('game-download-failed', 'Download failed. Please try again.', { rescanAfter: true })],
      ['game-download-peers-gone', fail('game-download-peers-gone', 'Failed: all peers gone.', { rescanAfter: true })],
      ['game-download-progress', progress],
      ['game-no-peers', fail('game-no-peers', 'No peers currently have this game.')],
      ['game-install-finished', () => latestRescan.current()],
      ['game-install-failed', fail('game-install-failed', 'Install failed. Please try again.', { prefix: 'Install failed' })],
      ['game-uninstall-failed', fail('game-uninstall-failed', 'Uninstall failed. Please try again.', { prefix: 'Uninstall failed' })],
      ['game-remove-download-finished', () => latestRescan.current()],
      [
        'game-remove-download-failed',
        fail('game-remove-download-failed', 'Remove failed. Please try again.', { prefix: 'Remove failed', rescanAfter: true }),
      ],
      ['peer-count-updated', (p) => setTotalPeerCount(Number(p) || 0)],
      ['game-failure-reason', (p) => {
        const r = reasonOf(p);
        if (r) reasons.set(r.key, r.reason);
      }],
      ['game-run-failed', fail('game-run-failed', 'The game could not be started.', { prefix: 'Play failed' })],
      ['peer-runtime-failed', (p) => setRuntimeFailure(runtimeFailureOf(p))],
      ['peer-local-ready', () => setRuntimeFailure(null)],
    ];
    let gone = false;
    const subscriptions: UnlistenFn[] = [];
    (async () => {
      try {
        for (const [event, handle] of handlers) {
          const unlisten = await listenEvent(event, (e) => handle(e.payload));
          if (gone) {
            unlisten();
            return;
          }
          subscriptions.push(unlisten);
        }
      } catch (e) {
        console.error('Failed to register game listeners:', e);
        return;
      }
      invokeCommand('request_games').catch((e) => console.error('request_games failed:', e));
    })();
    flushProgress.current = applyPending;
    return () => {
      gone = true;
      if (frame !== 0) cancelAnimationFrame(frame);
      for (const unlisten of subscriptions) unlisten();
    };
  }, [reportFailure]);

  return { games, totalPeerCount, listed, failures: unseen, runtimeFailure, dismissFailure, reportFailure, markChecking };
}
