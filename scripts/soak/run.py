#!/usr/bin/env python3
"""The event soak's rig; scripts/lan-soak.sh makes the namespaces and runs it (see there for the flags).

One loop reads every peer's output, fires the scheduled faults, drives the workload's steps and samples each
peer's processor time and memory. The run: start every peer and wait until the tables are right; the soak, with
faults and the workload; then the faults are over, the tables must settle, the workload ends its cycles, every
peer's ListGames is compared with the real holders, each downloader removes what it holds, and every peer stops
with SIGTERM. The report follows; the exit status is 1 when a byte was wrong, a peer crashed or a sanitizer
spoke, a leftover blocks later work, or a table took longer than --max-table-recovery.
"""

import argparse
import concurrent.futures
import heapq
import os
import random
import re
import selectors
import sys
import time

import games
from faults import Network
from peers import Peer
from report import Ledger, print_report
from schedule import KINDS, make_schedule
from tables import Tables
from tasks import Tasks
from workload import Downloader, folder_state


def seconds_range(text):
    low, _, high = text.partition("-")
    low, high = float(low), float(high or low)
    if not 0 <= low <= high:
        raise argparse.ArgumentTypeError(f"not a range of seconds: {text}")
    return low, high


def parse(argv):
    a = argparse.ArgumentParser(prog="lan-soak.sh", description=__doc__.split("\n")[0])
    add = a.add_argument
    add("--peers", type=int, default=12, help="peers in all (default 12)")
    add("--minutes", type=float, default=10, help="length of the soak (default 10)")
    add("--seed", type=int, default=1, help="makes the fault schedule and the games (default 1)")
    add("--seeds", type=int, help="serving peers, the first ones (default a quarter, at least 1)")
    add("--games", type=int, default=4, help="games served (default 4)")
    add("--copies", type=int, default=2, help="serving peers per game (default 2)")
    add("--game-mib", type=float, default=16, help="size of each game (default 16)")
    add("--fault-every", type=float, default=60, help="seconds between faults (default 60)")
    add("--faults", default=",".join(KINDS), help="kinds of faults to draw from (default all: kill,stop,link,degrade)")
    add("--restart-after", type=seconds_range, default=(1, 15), help="kill: seconds until the restart (1-15)")
    add("--stop", type=seconds_range, default=(40, 104), help="SIGSTOP: seconds until SIGCONT (40-104)")
    add("--link-down", type=seconds_range, default=(5, 60), help="link down: seconds (5-60)")
    add("--degrade", type=seconds_range, default=(30, 90), help="loss and rate limit: seconds (30-90)")
    add("--loss", type=float, default=2, help="loss in percent while degraded (default 2)")
    add("--rate", type=int, default=50, help="rate limit in Mbit/s while degraded (default 50; 0 none)")
    add("--hold", type=seconds_range, default=(5, 30), help="seconds a downloader keeps a game (5-30)")
    add("--cancel-share", type=float, default=0.15, help="share of downloads cancelled (0.15)")
    add("--reinstall-share", type=float, default=0.3, help="share of games installed once more (0.3)")
    add("--download-limit", type=float, default=600, help="seconds after which a download counts as stuck")
    add("--settle", type=float, default=120, help="seconds the tables get after the last fault (120)")
    add("--max-table-recovery", type=float, help="fail when a table took longer after a fault's end")
    add("--peer-args", default="", help="more arguments for every vessiq-peerd, e.g. '--liveness 500,1000,3000'")
    add("--keep", help="copy the peers' logs into this folder")
    add("--schedule-only", action="store_true", help="print the fault schedule and exit")
    for hidden in ("--peerd", "--prefix", "--work", "--identity"):
        add(hidden, help=argparse.SUPPRESS)
    o = a.parse_args(argv)
    o.faults = [k.strip() for k in o.faults.split(",") if k.strip()]
    if not o.faults or any(k not in KINDS for k in o.faults):
        a.error(f"--faults takes some of {','.join(KINDS)}")
    if o.seeds is None:
        o.seeds = max(1, o.peers // 4)
    if not 1 <= o.seeds < o.peers or not 1 <= o.copies <= o.seeds or o.games < 1:
        a.error("needs 1 <= --copies <= --seeds < --peers and --games >= 1")
    o.soak = o.minutes * 60
    o.ranges = {"kill": o.restart_after, "stop": o.stop, "link": o.link_down, "degrade": o.degrade}
    return o


class Rig:
    def __init__(self, o):
        self.options = o
        self.games = games.game_ids(o.games)
        self.ledger, self.tasks, self.tables = Ledger(), Tasks(), Tables(o.peers)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)
        self.select = selectors.DefaultSelector()
        self.timers, self.timer_number = [], 0
        self.network = Network(o.prefix, o.loss, o.rate)
        self.link_down, self.ops = set(), {p: {} for p in range(1, o.peers + 1)}
        self.holders = {g: set() for g in self.games}
        self.serving_since = {}  # (peer, game) -> when it last held the game with no operation on it
        self.winding_down = self.soak_started = self.final = False
        self.started_at = self.soak_at = self.now()
        self.warm_up = self.settled = self.unsettled = None
        self.final_counts = []
        self.last_fault_end = None
        self.announced, self.skipped = set(), set()
        self.shown, self.listed_at = {}, {}  # peer -> {game: peers} of its last ListGames, and its number
        self.template = os.path.join(o.work, "template")
        self.manifests = {}
        self.peers, self.downloaders = [], {}

    @staticmethod
    def now():
        return time.monotonic()

    def log(self, text):
        print(f"[{self.now() - self.soak_at:8.1f} s] {text}", flush=True)

    # Set-up: the games, then the peers.
    def prepare(self):
        o = self.options
        os.makedirs(self.template)
        for g in self.games:
            self.manifests[g] = games.make_template(self.template, o.seed, g, int(o.game_mib * 1024 * 1024))
        for i in range(1, o.peers + 1):
            role = "serving" if i <= o.seeds else "download"
            peer = Peer(i, role, o.prefix, o.peerd, os.path.join(o.work, f"p{i}"), o.identity, self.games,
                        o.peer_args.split())
            self.peers.append(peer)
            if role == "download":
                self.downloaders[i] = Downloader(self, peer, random.Random(f"{o.seed}:workload:{i}"))
        for k, g in enumerate(self.games):
            for c in range(o.copies):
                seed_peer = self.peers[(k + c) % o.seeds]
                games.serve_copy(self.template, seed_peer.games_dir, g)
                self.holders[g].add(seed_peer.i)

    def peer(self, i):
        return self.peers[i - 1]

    def start(self, peer):
        peer.start()
        self.select.register(peer.proc.stdout, selectors.EVENT_READ, peer)
        self.tables.started(peer.i, self.now())
        self.ops[peer.i] = {}

    # The loop.
    def at(self, when, action):
        self.timer_number += 1
        heapq.heappush(self.timers, (when, self.timer_number, action))

    def pump(self, done, limit):
        """Runs the loop until done() or `limit` seconds passed; returns done()."""
        end = self.now() + limit
        next_sample = self.now()
        while not done():
            now = self.now()
            if now >= end:
                return False
            wake = min([end, next_sample + 5] + ([self.timers[0][0]] if self.timers else []))
            for key, _ in self.select.select(max(0.0, min(wake - now, 0.1))):
                self.read(key.data)
            now = self.now()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()
            self.tasks.tick(self.now())
            if now >= next_sample + 5:
                next_sample = now
                for p in self.peers:
                    if p.running():
                        p.sample()
        return True

    def read(self, peer):
        more, lines = peer.read()
        now = self.now()
        for raw in lines:
            self.line(peer, raw, now)
        if more is None:
            self.select.unregister(peer.proc.stdout)
            self.exited(peer, now)

    def line(self, peer, raw, now):
        for kind, groups in peer.notes(raw, now):
            if kind in ("added", "lost", "found", "hello"):
                self.tables.note(peer.i, kind, int(groups[0]), int(groups[1]), now)
            elif kind == "ready":
                peer.port = self.tables.port[peer.i] = int(groups[0])
            elif kind == "announced":
                self.on_announced(peer, now)
            elif kind == "count":
                self.tables.counted(peer.i, int(groups[0]))
            elif kind == "event":
                self.on_event(peer, groups[0], groups[1], now)
            elif kind == "sanitizer":
                self.ledger.sanitizer.append((peer.i, raw.decode(errors="replace")[:300]))

    def on_event(self, peer, name, arg, now):
        if name == "ListGames":
            self.shown[peer.i] = {g: int(n) for g, n in re.findall(r"(\S+)/(\d+)", arg)}
            self.listed_at[peer.i] = self.tasks.number + 1  # the number this event gets below
        elif name == "ActiveOperationsChanged":
            current = dict(word.split(":", 1) for word in arg.split())
            for game in sorted(self.ops[peer.i].keys() - current.keys()):
                self.serving_since[(peer.i, game)] = now
                self.tasks.event(peer.i, "OpsCleared", game, now)
            self.ops[peer.i] = current
        self.tasks.event(peer.i, name, arg, now)

    def update_health(self, peer, now):
        healthy = peer.running() and not peer.paused and peer.i in self.announced and peer.i not in self.link_down
        self.tables.set_healthy(peer.i, healthy, now)

    def on_announced(self, peer, now):
        if peer.i in self.announced:
            return  # a later registration of the same process
        self.announced.add(peer.i)
        if peer.starts > 1:
            self.tables.announced(peer.i, now)
        self.update_health(peer, now)
        if peer.starts > 1 and peer.role == "download":
            for g in self.games:
                self.holds(peer.i, g, folder_state(os.path.join(peer.games_dir, g)) in ("downloaded", "installed"))
            if self.soak_started and not self.winding_down:
                self.tasks.spawn(self.downloaders[peer.i].loop(resume=True), peer.i, now)

    def exited(self, peer, now):
        code = peer.proc.poll()
        peer.ended()
        self.announced.discard(peer.i)
        self.tables.started(peer.i, now)
        if "Downloading" in self.ops[peer.i].values():
            self.ledger.cut_by_kill += 1
        self.ops[peer.i] = {}
        self.tasks.cancel_owned(peer.i)
        if peer.killing:
            return
        told = "\n    ".join(peer.last_lines)
        self.ledger.crashes.append((peer.i, f"exited with {code} ({self.now() - self.soak_at:.1f} s into the soak); "
                                            f"its last lines:\n    {told}"))
        self.log(f"peer {peer.i} CRASHED (exit {code}); restarting it")
        if not self.final:
            self.at(now + 2, lambda: self.start(peer))

    # Faults.
    def schedule_faults(self):
        o = self.options
        faults = make_schedule(o.seed, o.peers, o.soak, o.fault_every, o.faults, o.ranges)
        for f in faults:
            self.at(self.soak_at + f.at, lambda f=f: self.begin_fault(f))
            self.at(self.soak_at + f.end, lambda f=f: self.end_fault(f))
        return faults

    def begin_fault(self, f):
        if not self.peer(f.peer).running():
            self.log(f"skipped (the peer is down): {f.describe().strip()}")
            self.skipped.add(f)
            return
        self.log(f"fault: {f.describe().strip()}")
        self.tables.fault_started(f.peer, self.now())
        self.apply(f, on=True)

    def end_fault(self, f):
        if f in self.skipped:
            return
        self.apply(f, on=False)
        now = self.now()
        self.last_fault_end = now
        self.tables.fault_ended(f"the {f.kind} of peer {f.peer} at {f.at:.0f} s", f.peer, now)
        self.log(f"end of the {f.kind} of peer {f.peer}")

    def apply(self, f, on):
        """Starts (on) or ends the fault."""
        peer = self.peer(f.peer)
        if f.kind == "kill" and on:
            peer.kill()
            self.announced.discard(f.peer)
        elif f.kind == "kill":
            self.pump(lambda: peer.proc.stdout.closed, 30)  # the killed process's last lines are read first
            self.start(peer)
        elif f.kind == "stop":
            peer.pause() if on else peer.resume()
        elif f.kind == "link":
            self.network.link(f.peer, up=not on)
            (self.link_down.add if on else self.link_down.discard)(f.peer)
        else:
            self.network.degrade(f.peer, on=on)
        self.update_health(peer, self.now())

    # What the workload asks of the rig.
    def holds(self, peer, game, held):
        if held and peer not in self.holders[game]:
            self.holders[game].add(peer)
            self.serving_since[(peer, game)] = self.now()
        elif not held:
            self.holders[game].discard(peer)

    def download_failed(self, peer, game, step, reason):
        now = self.now()
        reachable = []
        for h in sorted(self.holders[game] - {peer}):
            # A game under an operation (an install, say) is not served.
            since = self.tables.healthy_since[h]
            if since is not None and game not in self.ops[h]:
                reachable.append((h, now - max(since, self.serving_since.get((h, game), 0.0))))
        own = self.tables.healthy_since[peer]
        self.ledger.failure(now - self.soak_at, peer, game, step, reason, reachable,
                            0.0 if own is None else now - own)
        mark = " (a holder was reachable)" if reachable else ""
        self.log(f"peer {peer} {game} {step} failed{mark}: {reason}")

    def check_copy(self, peer, game):
        root = os.path.join(self.peer(peer).games_dir, game)
        return self.pool.submit(games.check_copy, root, self.manifests[game], os.path.join(self.template, game))

    def check_installed(self, peer, game):
        root = os.path.join(self.peer(peer).games_dir, game)
        return self.pool.submit(games.check_installed, root, self.manifests[game])

    # The end.
    def list_games(self):
        """Every peer's ListGames against the real holders, once the workload is over."""
        since = {}
        for p in self.peers:
            since[p.i] = self.tasks.number
            p.send("GetPeerCount")  # its answer is compared with the table as the log told it
            p.send("ListGames")
        answered = lambda: all(self.listed_at.get(i, 0) > n for i, n in since.items())  # noqa: E731
        self.pump(answered, 40)
        for p in self.peers:
            if self.listed_at.get(p.i, 0) <= since[p.i]:
                self.ledger.list_games.append(f"peer {p.i}: no ListGames answer")
                continue
            for g, shown, real in self.unlisted([p.i]):
                self.ledger.list_games.append(f"peer {p.i}: ListGames shows {g} on {shown} peers, {real} hold it")
        self.final_counts = self.tables.count_mismatches()

    def unlisted(self, which=None):
        """(game, peers in the last ListGames, real holders) where they differ, for the given peers (default all)."""
        out = []
        for i in which or [p.i for p in self.peers]:
            shown = self.shown.get(i, {})
            for g in self.games:
                real = len(self.holders[g] - {i})
                if shown.get(g, 0) != real:
                    out.append((g, shown.get(g, 0), real))
        return out

    def scan_leftovers(self):
        for p in self.peers:
            if p.role == "download":
                told = {game for peer, game, _, blocking in self.ledger.leftovers if peer == p.i and blocking}
                for name in sorted(set(os.listdir(p.games_dir)) - told):
                    self.ledger.leftover(p.i, name, "a game folder left after the clean-up", blocking=True)
            for here, _, files in os.walk(os.path.join(p.state_dir, "games")):
                for name in files:
                    path = os.path.join(here, name)
                    if name == "install_intent.json":
                        with open(path) as f:
                            state = re.search(r'"state":\s*"(\w+)"', f.read())
                        if not state or state.group(1) != "None":
                            self.ledger.leftover(p.i, os.path.basename(here), f"an install intent in state "
                                                 f"{state.group(1) if state else '?'}", blocking=True)
                    elif name.endswith(".tmp"):
                        self.ledger.leftover(p.i, os.path.basename(here), f"{path} left", blocking=False)
            if self.ops[p.i]:
                self.ledger.leftover(p.i, ",".join(sorted(self.ops[p.i])), "operations still active at the end",
                                     blocking=True)
            if p.role == "serving":
                for g in self.games:
                    root = os.path.join(p.games_dir, g)
                    if os.path.isdir(root):
                        problems = games.check_copy(root, self.manifests[g], os.path.join(self.template, g))
                        self.ledger.copy_checked(p.i, g, "serving copy", problems)

    def stop_all(self):
        self.final = True
        for p in self.peers:
            if p.running():
                p.terminate()
        self.pump(lambda: all(not p.running() and p.proc.stdout.closed for p in self.peers), 30)
        for p in self.peers:
            if p.running():
                p.kill()
                self.ledger.crashes.append((p.i, "did not stop within 30 s of SIGTERM"))
            elif p.proc.returncode != 0:
                self.ledger.crashes.append((p.i, f"stopped with {p.proc.returncode} after SIGTERM"))

    def everyone_right(self):
        return len(self.announced) == len(self.peers) and self.tables.right()

    def run(self):
        self.prepare()
        self.meet()
        self.soak()
        self.settle()
        self.wind_down()
        self.scan_leftovers()
        for p in self.peers:
            if p.running():
                p.sample()
        self.tables.close(self.now())
        self.stop_all()

    def meet(self):
        """Starts every peer and waits until each holds every other and its games."""
        for p in self.peers:
            self.start(p)
        last_start = self.now()
        if self.pump(lambda: self.everyone_right() and not self.unlisted(), 60 + 2 * len(self.peers)):
            self.warm_up = self.now() - last_start
        self.soak_at = self.now()
        self.tables.forget_before(self.soak_at)
        self.log("soak starts; tables " + ("right" if self.warm_up is not None else
                                           "NOT right: " + self.tables.describe_wrong()))

    def soak(self):
        self.schedule_faults()
        self.soak_started = True
        for i, d in self.downloaders.items():
            self.tasks.spawn(d.loop(resume=False), i, self.now())
        end, minute = self.soak_at + self.options.soak, 60.0
        while self.now() < end:
            self.pump(lambda: self.now() >= min(end, self.soak_at + minute), self.options.soak + 10)
            led, minute = self.ledger, minute + 60
            self.log(f"downloads started {led.started}, completed {led.completed}, failed {len(led.failures)}; "
                     f"tables {'right' if self.tables.right() else 'wrong: ' + self.tables.describe_wrong()}")
        self.winding_down = True
        self.pump(lambda: not any(t[0] <= end for t in self.timers), 30)  # the faults' ends that fall due now

    def settle(self):
        quiet_from = self.last_fault_end or self.soak_at
        if self.pump(self.everyone_right, self.options.settle):
            self.settled = max(self.tables.right_since, quiet_from) - quiet_from
        else:
            self.unsettled = self.tables.describe_wrong() or "a peer did not announce itself"

    def wind_down(self):
        """The workload ends its cycles; ListGames is compared with the holders; each downloader cleans up."""
        limit = self.options.download_limit + 120  # a cycle under way: its download, then a few quick steps
        self.log("the soak is over; the workload ends its cycles")
        self.pump(lambda: not any(self.tasks.running(i) for i in self.downloaders), limit)
        for i in self.downloaders:
            if self.tasks.running(i):
                self.ledger.leftover(i, self.downloaders[i].game, "a workload step that did not end", blocking=True)
                self.tasks.cancel_owned(i)
        self.pump(lambda: False, 5)  # the last library changes reach every peer
        self.list_games()
        self.log("clean-up: every downloader removes what it holds")
        for i, d in self.downloaders.items():
            self.tasks.spawn(d.clean_up(), i, self.now())
        self.pump(lambda: not any(self.tasks.running(i) for i in self.downloaders), limit)

    def verdict(self):
        o, led = self.options, self.ledger
        problems = []
        if led.wrong:
            problems.append(f"wrong copies: {len(led.wrong)}")
        if led.crashes or led.sanitizer:
            problems.append(f"crashes: {len(led.crashes)}, sanitizer reports: {len(led.sanitizer)}")
        if led.blocking():
            problems.append(f"blocking leftovers: {len(led.blocking())}")
        if o.max_table_recovery is not None:
            worst = max([s for _, s, _ in self.tables.recoveries] + [0.0])
            if worst > o.max_table_recovery or self.settled is None:
                problems.append(f"a table took {worst:.1f} s after a fault's end (bound {o.max_table_recovery:.0f} s)")
        return problems

    def shut(self):
        for p in self.peers:
            if p.proc is not None and p.running():
                p.kill()
        self.pool.shutdown(wait=False, cancel_futures=True)
        if self.options.keep:
            os.makedirs(self.options.keep, exist_ok=True)
            for p in self.peers:
                p.log.close()
                os.replace(os.path.join(self.options.work, f"p{p.i}", "log"),
                           os.path.join(self.options.keep, f"peer-{p.i}.log"))


def main(argv):
    o = parse(argv)
    faults = make_schedule(o.seed, o.peers, o.soak, o.fault_every, o.faults, o.ranges)
    print(f"lan-soak: {o.peers} peers ({o.seeds} serving {o.games} games of {o.game_mib:g} MiB, {o.copies} copies "
          f"each; {o.peers - o.seeds} downloading), {o.minutes:g} min, seed {o.seed}, a fault every "
          f"{o.fault_every:g} s")
    print("schedule (seconds into the soak):")
    for f in faults:
        print(f"  {f.describe()}")
    if o.schedule_only:
        return 0
    rig = Rig(o)
    try:
        rig.run()
    finally:
        rig.shut()
    print_report(sys.stdout, rig)
    problems = rig.verdict()
    bound = ", the tables within the bound" if o.max_table_recovery is not None else ""
    print(f"\nlan-soak: FAIL: {'; '.join(problems)}" if problems else
          f"\nlan-soak: PASS (no byte wrong, no crash, no blocking leftover{bound})")
    if o.keep:
        print(f"logs: {o.keep}/peer-N.log")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
