"""What a downloading peer does, as the launcher's user would: fetch a game's file list, download it (which
installs it), keep it a while for others to download from, uninstall it, sometimes install and uninstall it
again, and remove the download. Some downloads are cancelled on the way. A game whose download failed or was cut
by a kill is taken up again first; after a restart the peer goes on with the game it had under way.

Every step is checked: a completed copy byte for byte, the installed copy, what a cancel or a removal leaves.
"""

import os

from tasks import Await, Join, Sleep

DOWNLOAD_ENDS = frozenset({"DownloadGameFilesFinished", "DownloadGameFilesFailed", "DownloadGameFilesAllPeersGone"})


def folder_state(root):
    if not os.path.isdir(root):
        return "absent"
    if not os.path.isfile(os.path.join(root, "version.ini")):
        return "partial"
    return "installed" if os.path.isdir(os.path.join(root, "local")) else "downloaded"


class Downloader:
    def __init__(self, rig, peer, rng):
        self.rig, self.peer, self.rng = rig, peer, rng
        self.game = None  # the game of the cycle under way

    def root(self, game):
        return os.path.join(self.peer.games_dir, game)

    def command(self, line):
        since = self.rig.tasks.number
        self.peer.send(line)
        return since

    def wait(self, names, game, since, timeout):
        return Await(self.peer.i, frozenset(names), game, since, timeout)

    def loop(self, resume):
        if resume:
            yield Sleep(3)  # the restarted runtime first finds its peers
        while not self.rig.winding_down:
            game = self.game if resume and self.game else self.pick()
            resume = False
            self.game = game
            done = yield from self.cycle(game)
            self.game = None
            yield Sleep(self.rng.uniform(1, 5) if done else self.rng.uniform(5, 15))  # a failure waits longer

    def pick(self):
        games = self.rig.games
        unfinished = [g for g in games if folder_state(self.root(g)) == "partial"]
        absent = [g for g in games if folder_state(self.root(g)) == "absent"]
        return self.rng.choice(unfinished or absent or games)

    def cycle(self, game):
        """One game's way from download to removal; false when its download did not complete."""
        state = folder_state(self.root(game))
        if state in ("absent", "partial"):
            done = yield from self.download(game)
            if not done:
                return False
        elif state == "downloaded":
            yield from self.install(game)
        yield Sleep(self.rng.uniform(*self.rig.options.hold))
        yield from self.uninstall(game)
        if self.rng.random() < self.rig.options.reinstall_share:
            yield from self.install(game)
            yield from self.uninstall(game)
        problem = yield from self.remove(game)
        if problem:
            self.rig.ledger.step_failed(self.peer.i, game, "removal", problem)
        return True

    def download(self, game):
        ledger, p, started = self.rig.ledger, self.peer, self.rig.now()
        since = self.command(f"GetGame {game}")
        got = yield self.wait({"GotGameFiles", "NoPeersHaveGame", "DownloadGameFilesFailed"}, game, since, 120)
        if got is None or got[0] != "GotGameFiles":
            why = "no answer within 120 s" if got is None else p.reason(game, started) or got[0]
            self.rig.download_failed(p.i, game, "GetGame", why)
            return False
        since = self.command(f"DownloadGameFiles {game}")
        begun = yield self.wait({"DownloadGameFilesBegin", "DownloadGameFilesFailed"}, game, since, 120)
        if begun is None or begun[0] != "DownloadGameFilesBegin":
            why = "no answer within 120 s" if begun is None else p.reason(game, started) or begun[0]
            self.rig.download_failed(p.i, game, "DownloadGameFiles", why)
            return False
        ledger.started += 1
        since = begun[2]
        if self.rng.random() < self.rig.options.cancel_share:
            # Cancelled once its first chunk arrived, unless it ended before.
            first = yield self.wait(DOWNLOAD_ENDS | {"DownloadGameFileChunkFinished"}, game, since, 120)
            if first is not None and first[0] == "DownloadGameFileChunkFinished":
                cancelled = yield from self.cancel(game, since)
                if cancelled:
                    return False
        end = yield self.wait(DOWNLOAD_ENDS, game, since, self.rig.options.download_limit)
        if end is None:
            ledger.leftover(p.i, game, f"the download did not end within {self.rig.options.download_limit:.0f} s",
                            blocking=True)
            return False
        if end[0] != "DownloadGameFilesFinished":
            reason = "every peer holding it was dropped" if end[0] == "DownloadGameFilesAllPeersGone" else None
            self.rig.download_failed(p.i, game, "download", reason or p.reason(game, started) or end[0])
            return False
        ledger.completed += 1
        self.rig.holds(p.i, game, True)
        problems = yield Join(self.rig.check_copy(p.i, game))
        ledger.copy_checked(p.i, game, "download", problems)
        yield from self.await_install(game, since)
        return True

    def cancel(self, game, since):
        """Cancels the download under way; true when it was cancelled rather than ended meanwhile."""
        ledger, p = self.rig.ledger, self.peer
        ledger.cancel_requests += 1
        self.command(f"CancelDownload {game}")
        end = yield self.wait(DOWNLOAD_ENDS | {"OpsCleared"}, game, since, 120)
        if end is None:
            ledger.leftover(p.i, game, "a cancelled download did not end within 120 s", blocking=True)
            return True
        if end[0] != "OpsCleared":
            return False
        ledger.cancelled += 1
        if os.path.exists(self.root(game)):
            # A first download leaves nothing behind when cancelled.
            ledger.leftover(p.i, game, "a cancelled download left its game folder: " +
                            ", ".join(sorted(os.listdir(self.root(game)))[:6]), blocking=False)
        return True

    def install(self, game):
        since = self.command(f"InstallGame {game}")
        yield from self.await_install(game, since)

    def await_install(self, game, since):
        problem = yield from self.ended("InstallGame", game, since)
        if problem:
            self.rig.ledger.step_failed(self.peer.i, game, "install", problem)
            return
        self.rig.ledger.installs += 1
        problems = yield Join(self.rig.check_installed(self.peer.i, game))
        self.rig.ledger.copy_checked(self.peer.i, game, "installed copy", problems)

    def uninstall(self, game):
        if folder_state(self.root(game)) != "installed":
            return
        problem = yield from self.ended("UninstallGame", game, self.command(f"UninstallGame {game}"))
        if problem:
            self.rig.ledger.step_failed(self.peer.i, game, "uninstall", problem)
            return
        self.rig.ledger.uninstalls += 1

    def remove(self, game):
        """Removes the download; what went wrong, or None."""
        self.rig.holds(self.peer.i, game, False)
        problem = yield from self.ended("RemoveDownloadedGame", game, self.command(f"RemoveDownloadedGame {game}"))
        if problem:
            self.rig.holds(self.peer.i, game, folder_state(self.root(game)) in ("downloaded", "installed"))
            return problem
        self.rig.ledger.removals += 1
        if os.path.exists(self.root(game)):
            return "it finished, yet the game folder is still there"
        return None

    def ended(self, operation, game, since):
        """Waits for the operation's Finished or Failed event: None when it finished, else what went wrong."""
        started = self.rig.now()
        end = yield self.wait({operation + "Finished", operation + "Failed"}, game, since, 300)
        if end is None:
            return "no end within 300 s"
        return None if end[0] == operation + "Finished" else self.peer.reason(game, started) or end[0]

    def clean_up(self):
        """At the end: every game folder the peer holds is completed if need be, uninstalled and removed.
        Whatever stops that would stop the user too."""
        for game in self.rig.games:
            state = folder_state(self.root(game))
            if state == "absent":
                continue
            if state == "partial":
                self.rig.ledger.partial_at_end += 1
                for _ in range(3):
                    done = yield from self.download(game)
                    if done or folder_state(self.root(game)) != "partial":
                        break
                    yield Sleep(5)
                if folder_state(self.root(game)) == "partial":
                    self.rig.ledger.leftover(self.peer.i, game, "a partial download that neither completes nor "
                                             "can be removed", blocking=True)
                    continue
            yield from self.uninstall(game)
            if folder_state(self.root(game)) == "installed":
                self.rig.ledger.leftover(self.peer.i, game, "an installed copy that cannot be uninstalled",
                                         blocking=True)
                continue
            problem = yield from self.remove(game)
            if problem:
                self.rig.ledger.leftover(self.peer.i, game, f"a download that cannot be removed: {problem}",
                                         blocking=True)
