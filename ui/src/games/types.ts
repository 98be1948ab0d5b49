// The records that travel between the page and the backend, and the page's own game record.

/** What the page knows is being done with a game. */
export type InstallStatus =
  | 'NotInstalled'
  | 'CheckingPeers'
  | 'Downloading'
  | 'Installing'
  | 'Uninstalling'
  | 'Removing'
  | 'Installed';

/** A catalogue game as "games-list-updated" carries it. */
export interface Game {
  id: string;
  name: string;
  description: string;
  release_year: string;
  publisher: string | null;
  max_players: number | null;
  version: string;
  genre: string | null;
  size: number;
  downloaded: boolean;
  installed: boolean;
  availability: string;
  ovk_game_version: string | null;
  local_version: string | null;
  peer_count: number | null;
  can_host_server?: boolean;
}

/** The last progress report of a game's download. */
export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number;
  bytes_per_second: number;
  active_peer_count: number;
}

/** A game as the page keeps it: the received record plus what the page knows of it now. */
export interface UiGame extends Game {
  peer_count: number;
  install_status: InstallStatus;
  status_message?: string;
  status_level?: 'error';
  download_progress?: DownloadProgress;
}

/** One busy game of the backend. */
export interface ActiveOperation {
  id: string;
  operation: string;
}

export interface GamesPayload {
  games: Game[];
  active_operations: ActiveOperation[] | null;
}

/** One archive extraction as the backend records it. */
export interface UnpackLogEntry {
  archive: string;
  destination: string;
  status_code: number | null;
  stdout: string;
  stderr: string;
  started_at_ms: number;
  finished_at_ms: number;
  success: boolean;
}
