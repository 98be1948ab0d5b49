// Cover thumbnails, fetched once per game when a view first asks for them and kept for the page's life.
import { useCallback, useRef, useState } from 'preact/hooks';
import { invokeCommand } from '../backend';

/**
 * A "data:" address as a "blob:" one: an image element made from the short address takes the bytes as they are,
 * where the long one is decoded from its text again by every element (a card made anew on a scroll or a search).
 */
async function asBlobUrl(url: string): Promise<string> {
  if (!url.startsWith('data:')) return url;
  return URL.createObjectURL(await (await fetch(url)).blob());
}

export function useThumbnails(): { get: (id: string) => string | null } {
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
      invokeCommand('get_game_thumbnail', { gameId: id })
        .then((url) => (typeof url === 'string' ? asBlobUrl(url) : null))
        .then(store, () => store(''));
      return null;
    },
    [cache],
  );
  return { get };
}
