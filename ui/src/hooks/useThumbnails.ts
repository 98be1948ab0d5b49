// Cover thumbnails, fetched once per game when a view first asks for them and kept for the page's life.
import { useCallback, useRef, useState } from 'preact/hooks';
import { invokeCommand } from '../backend';

export function useThumbnails(): { get: (id: string) => string | null; peek: (id: string) => string | null } {
  const [cache, setCache] = useState<ReadonlyMap<string, string | null>>(new Map());
  const inFlight = useRef(new Set<string>());

  const get = useCallback(
    (id: string): string | null => {
      if (cache.has(id)) return cache.get(id) || '';
      if (inFlight.current.has(id)) return null;
      inFlight.current.add(id);
      const store = (value: string | null) => {
        inFlight.current.delete(id);
        setCache((c) => new Map(c).set(id, value));
      };
      invokeCommand('get_game_thumbnail', { gameId: id }).then(
        (url) => store(typeof url === 'string' ? url : null),
        () => store(''),
      );
      return null;
    },
    [cache],
  );
  const peek = useCallback((id: string): string | null => (cache.has(id) ? cache.get(id) || '' : null), [cache]);
  return { get, peek };
}
