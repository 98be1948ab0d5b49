import type { UiGame } from '../src/games/types';

/** A UI game record with plain defaults: not downloaded, not installed, one peer. */
export function game(over: Partial<UiGame> = {}): UiGame {
  return {
    id: 'g',
    name: 'Game',
    description: '',
    release_year: '',
    publisher: '',
    max_players: 4,
    version: '',
    genre: '',
    size: 1,
    downloaded: false,
    installed: false,
    availability: 'Ready',
    ovk_game_version: null,
    local_version: null,
    peer_count: 1,
    can_host_server: false,
    install_status: 'NotInstalled',
    ...over,
  };
}
